#pragma once
// The application: start-up, the plugin set, the program's own commands, the tray icon and the
// service thread. The one place where the host, the local service and the live-room commands
// meet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/once_slot.h"
#include "host/host.h"

namespace tavori {

// The set-once slot of the running application's handle: set by run, read by the local service.
extern OnceSlot<host::App> APP_HANDLE;

[[noreturn]] void entry_main();
[[noreturn]] void run();

// Once the windows are shown: starts the service thread and creates the tray icon.
[[nodiscard]] Result<void> setup_hook(const host::App& app);

// The body of the detached service thread.
void server_thread();

// The compiled-in configuration, permission list and content, parsed and checked.
[[nodiscard]] Result<host::Context> generate_context();

// Every plugin in registration order: the host's own, then the program's eleven facilities,
// each with what the program configures on it.
[[nodiscard]] std::vector<host::Plugin> plugin_set();

// The vault key of a password: Argon2id, fixed parameters, the application's salt.
inline constexpr unsigned long long VAULT_OPSLIMIT = 3;
inline constexpr size_t VAULT_MEMLIMIT = size_t{64} << 20;
inline constexpr size_t VAULT_KEY_BYTES = 32;
[[nodiscard]] std::vector<uint8_t> vault_password_hash(std::string_view password);

// What a second start of the program does in the running one: bring its window forward.
void focus_existing_window(const host::App& app, std::vector<std::string> argv, std::string cwd);

// The program's own commands (greet_you, get_live_html); false for every other name.
[[nodiscard]] bool command_handler(host::Invoke& call);

// The tray icon, whose pointer events go to the page.
[[nodiscard]] Result<void> create_tray(const host::App& app);
// The page event of a tray event, or nullopt (a middle click, an unknown button).
[[nodiscard]] std::optional<std::string> tray_event_name(const host::TrayEvent& event);
void tray_event_handler(const host::App& app, const host::TrayEvent& event);

}  // namespace tavori
