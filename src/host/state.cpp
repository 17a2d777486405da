// The application's shared state: configuration, granted scopes, plugins' managed state, the
// log sink, and path variables.
#include "host/detail/state.h"

#include "common/paths.h"
#include "host/permissions.h"

namespace host {

const AppConfig& config(const App& app) {
    return app->context.config;
}

// The window is passed as both of Caller's first two fields, with true as the third.
ScopeLists granted_scopes(const CallContext& caller, std::string_view key) {
    // Only a call that passed the bridge gets here, so the page is our own content.
    Decision d =
        decide(caller.app->context.permissions, key, Caller{caller.window, caller.window, true});
    // A refused key yields empty lists, so anything matched against them admits nothing.
    return d.allowed ? std::move(d.scopes) : ScopeLists{};
}

void manage_state(const App& app, std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard lock(app->mutex);
    // One value per type; a second call replaces the first.
    app->managed[type] = std::move(state);
}

std::shared_ptr<void> managed_state(const App& app, std::type_index type) {
    std::lock_guard lock(app->mutex);
    auto it = app->managed.find(type);
    return it == app->managed.end() ? nullptr : it->second;
}

void set_log_sink(const App& app, LogSink sink) {
    std::lock_guard lock(app->mutex);
    app->log_sink = std::move(sink);
}

void log(const App& app, LogLevel level, std::string_view target, std::string_view message) {
    // The sink is copied under the lock and called after release, so a sink that logs or sets a
    // new sink does not block on app->mutex.
    LogSink sink;
    {
        std::lock_guard lock(app->mutex);
        sink = app->log_sink;
    }
    if (sink) sink(level, target, message);
}

Result<std::filesystem::path> resolve_path_variable(const App& app, std::string_view variable) {
    const std::string& id = app->context.config.identity.identifier;
    // "$APPDATA" and "$APPLOCALDATA" name the same folder, and "$APPLOG" is its "logs" subfolder.
    if (variable == "$APPDATA" || variable == "$APPLOCALDATA") return tavori::app_data_dir(id);
    if (variable == "$APPLOG") return tavori::app_data_dir(id) / "logs";
    if (variable == "$DOCUMENT") return tavori::documents_dir();
    if (variable == "$RESOURCE") {
        std::error_code ec;
        // "$RESOURCE" is the running executable's folder, read through the /proc/self/exe link.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return tavori::fail("cannot find the program's folder: " + ec.message(), ec.value());
        return exe.parent_path();
    }
    // Names are compared with their leading '$', as expand_pattern passes them; any other name
    // fails.
    return tavori::fail("unknown path variable " + std::string(variable));
}

}  // namespace host
