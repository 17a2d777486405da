#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "common/console.h"
#include "common/files.h"
#include "host/plugins/store/store.h"
#include "http_server/server.h"

namespace tavori {

OnceSlot<host::App> APP_HANDLE;

namespace {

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
    pthread_attr_setstacksize(&attr, size_t{8} << 20);
    ContextJob job;
    pthread_t thread;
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
        startup_failure(os_error("unable to create thread with 8MiB stack", rc));
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// What the local service needs, read through APP_HANDLE at each use.
AppAccess service_app_access() {
    AppAccess h;
    h.read_setting = [](std::string_view file,
                        std::string_view key) -> Result<std::optional<nlohmann::json>> {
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

void entry_main() {
    run();
}

Result<void> setup_hook(const host::App& app) {
    // The window is shown by now: the service's start-up runs while its page loads. The page
    // asks the service only once its scripts run, well after the bind.
    try {
        std::thread thread(server_thread);
        pthread_setname_np(thread.native_handle(), "service");
        thread.detach();
    } catch (const std::system_error& e) {
        startup_failure(std::string("failed to spawn thread: ") + e.what());
    }
    if (auto st = create_tray(app); !st)
        return fail("failed to create the tray icon: " + st.error().message);
    return {};
}

void run() {
    host::Builder builder;
    builder.setup = setup_hook;
    builder.plugins = plugin_set();
    builder.command_handler = command_handler;

    auto context = context_on_own_thread();
    if (!context) {
        startup_failure("the generated context failed during its creation: " +
                        context.error().message);
    }

    auto app = host::build(std::move(builder), std::move(*context));
    if (!app) startup_failure("error while building the application: " + app.error().message);

    host::App handle = *app;
    if (auto set = APP_HANDLE.set(handle); !set) startup_failure("APP_HANDLE is already set");
    host::run_event_loop(handle);
}

void server_thread() {
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace();
    } catch (const std::exception& e) {
        console_err(std::string("failed to create the service runtime: ") + e.what());
        return;
    }
    ServerSettings settings;
    settings.speech = speech_settings_from_env(service_app_access());
    // The web view's processes may be spawned after the bind: the listener must not leak to them.
    settings.on_listening = [](uint16_t) { host::keep_descriptors_from_children(); };
    boost::asio::co_spawn(
        *io,
        [&]() -> boost::asio::awaitable<void> {
            Result<void> st = co_await start_server(std::move(settings));
            if (!st) console_err("服务器启动失败: " + st.error().message);
            io->stop();
        },
        boost::asio::detached);
    io->run();  // the accept loop; the connections run on the service's own event loops
}

}  // namespace tavori
