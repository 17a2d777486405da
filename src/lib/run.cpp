/*
 * Starts the application. run registers the plugins, setup_hook and the command table on a
 * builder, parses the generated context on a thread with an 8 MiB stack, builds the app and stores
 * it in APP_HANDLE, and only then starts the detached service thread. It finally gives the main
 * thread to the host's event loop. Any start-up failure prints to the console and exits with
 * status 101.
 */
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "host/plugins/dialog/dialog.h"
#include "host/plugins/fs/fs.h"
#include "host/plugins/http/http.h"
#include "host/plugins/log/log.h"
#include "host/plugins/process/process.h"
#include "host/plugins/shell/shell.h"
#include "host/plugins/single_instance/single_instance.h"
#include "host/plugins/store/store.h"
#include "host/plugins/updater/updater.h"
#include "host/plugins/vault/vault.h"
#include "host/plugins/websocket/websocket.h"
#include "lib/adapters.h"
#include "lib/app.h"
#include "tray/tray.h"

namespace tavori {

OnceSlot<host::App> APP_HANDLE;

namespace {

// _exit skips the stdio flush and atexit handlers, so every stream is flushed first or the message
// could be lost.
[[noreturn]] void startup_failure(const std::string& message) {
    console_err(message);
    std::fflush(nullptr);
    _exit(101);
}

struct ContextJob {
    Result<host::Context> result = fail("the generated context was not created");
};

// The context is large and parsed recursively: build it on a thread with a roomy stack.
Result<host::Context> context_on_own_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    ContextJob job;
    pthread_t thread;
    // pthread_create returns its error number rather than setting errno, hence strerror(rc).
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "gen_context");
            static_cast<ContextJob*>(p)->result = generate_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        startup_failure("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) +
                        " (os error " + std::to_string(rc) + ")");
    }
    // job lives in this frame, so joining before returning keeps the thread's pointer to it in
    // scope until the thread is done.
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// What the local service needs, read through APP_HANDLE at each use.
AppHandle service_app_handle() {
    // Each closure looks APP_HANDLE up when it is called, not when it is made, and fails with a
    // message while it is unset.
    AppHandle h;
    h.read_setting = [](std::string_view file, std::string_view key) -> Result<std::optional<nlohmann::json>> {
        const host::App* app = APP_HANDLE.get();
        if (!app) return fail("the application handle is not set");
        return host::store_read(*app, file, key);
    };
    h.documents_dir = []() -> Result<std::filesystem::path> {
        const host::App* app = APP_HANDLE.get();
        if (!app) return fail("the application handle is not set");
        return host::resolve_path_variable(*app, "$DOCUMENT");
    };
    return h;
}

}  // namespace

void entry_main() { run(); }

Status setup_hook(const host::App& app) {
    if (auto st = create_tray(app); !st) return fail("failed to create the tray icon: " + st.error().message);
    return {};
}

void run() {
    host::Builder builder = host::make_builder();
    builder.setup = setup_hook;

    host::register_plugin(builder, host::websocket_plugin());
    host::register_plugin(builder, host::log_plugin(host::LogSettings{
                                       {host::LogTarget::log_dir, host::LogTarget::webview}, 40000,
                                       host::LogLevel::trace, ""}));
    host::register_plugin(builder, host::single_instance_plugin(focus_existing_window));
    host::register_plugin(builder, host::fs_plugin());
    host::register_plugin(builder, host::vault_plugin(vault_password_hash));
    host::register_plugin(builder, host::store_plugin());
    host::register_plugin(builder, host::http_plugin());
    host::register_plugin(builder, host::dialog_plugin());
    host::register_plugin(builder, host::process_plugin());
    host::register_plugin(builder, host::updater_plugin());
    host::register_plugin(builder, host::shell_plugin());

    builder.command_handler = command_handler;

    auto context = context_on_own_thread();
    if (!context) {
        startup_failure("the generated context failed during its creation: " + context.error().message);
    }

    auto app = host::build(std::move(builder), std::move(*context));
    if (!app) startup_failure("error while building the application: " + app.error().message);

    host::App handle = *app;
    // Set before the service thread starts, so the service's lookups through APP_HANDLE find the
    // handle; a failed set ends the process.
    if (auto set = APP_HANDLE.set(handle); !set) startup_failure("APP_HANDLE is already set");

    try {
        // std::thread throws std::system_error when it cannot start a thread; once started, it is
        // detached, so nothing joins it.
        std::thread(server_thread).detach();
    } catch (const std::system_error& e) {
        startup_failure(std::string("failed to spawn thread: ") + e.what());
    }

    // The main thread stays in the host's event loop from here on, as run is declared noreturn.
    host::run_event_loop(handle);
}

std::vector<uint8_t> vault_password_hash(std::string_view password) {
    // A fixed salt of the application: the same password must always open the same vault.
    static constexpr char SALT_TEXT[] = "com.quelt.tavtools/vault";
    // The salt is the generic hash of the salt text, sized to crypto_pwhash_SALTBYTES; sizeof - 1
    // leaves out the terminating NUL.
    unsigned char salt[crypto_pwhash_SALTBYTES];
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(SALT_TEXT),
                       sizeof SALT_TEXT - 1, nullptr, 0);
    std::vector<uint8_t> key(VAULT_KEY_BYTES);
    // Argon2id with 3 passes and 64 MiB of memory yields a 32-byte key, the same for the same
    // password each time.
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt, VAULT_OPSLIMIT,
                      VAULT_MEMLIMIT, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};  // out of memory; the vault refuses an empty key
    }
    return key;
}

void server_thread() {
    // Held in an optional so that a throwing io_context constructor is caught and reported here
    // rather than escaping the thread function.
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace();
    } catch (const std::exception& e) {
        console_err(std::string("failed to create the service runtime: ") + e.what());
        return;
    }
    ServerSettings settings;
    settings.speech = speech_settings_from_env(service_app_handle());
    // The web view's processes may be spawned after the bind: the listener must not leak to them.
    settings.on_listening = [](uint16_t) { host::keep_descriptors_from_children(); };
    // The coroutine captures settings and io by reference; both outlive it because io->run() below
    // blocks in this frame until io->stop().
    boost::asio::co_spawn(
        *io,
        [&]() -> boost::asio::awaitable<void> {
            Status st = co_await run_local_service(std::move(settings));
            if (!st) console_err("服务器启动失败: " + st.error().message);
            // Stopping the context makes io->run() return, which ends the service thread once the
            // service has given up.
            io->stop();
        },
        boost::asio::detached);
    io->run();  // the accept loop; the connections run on the service's own event loops
}

}  // namespace tavori
