#pragma once
// The application shell: start-up, the plugin set, the command table and the service thread.
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "lib/once_slot.h"

namespace tavori {

// The process-wide application handle; set once by run, read by the local service.
extern OnceSlot<host::App> APP_HANDLE;

[[noreturn]] void entry_main();
[[noreturn]] void run();

// Creates the tray icon once the windows are open.
[[nodiscard]] Status setup_hook(const host::App& app);

// The vault key of a password: Argon2id, fixed parameters, the application's salt.
inline constexpr unsigned long long VAULT_OPSLIMIT = 3;
inline constexpr size_t VAULT_MEMLIMIT = 64u * 1024 * 1024;
inline constexpr size_t VAULT_KEY_BYTES = 32;
[[nodiscard]] std::vector<uint8_t> vault_password_hash(std::string_view password);

// The body of the detached service thread.
void server_thread();

// The compiled-in configuration, permission list and content, parsed and checked.
[[nodiscard]] Result<host::Context> generate_context();

// The command table: greet_you and get_live_html; everything else is not ours.
[[nodiscard]] bool command_handler(host::Invoke& call);
void invoke_greet_you(host::Invoke call);
void invoke_get_live_html(host::Invoke call);

}  // namespace tavori
