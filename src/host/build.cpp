// Building the application (plugins in registration order, GTK, the web context) and running
// its event loop.
#include <sodium.h>

#include <filesystem>

#include "common/console.h"
#include "host/detail/core.h"

namespace host {
namespace {

// Returns a copy of this plugin's entry in the configuration's plugins object. It gives a null
// Json when plugins is not an object or has no key with that name.
Json plugin_config(const AppState& app, const std::string& name) {
    const Json& all = app.context.config.plugins;
    return all.is_object() && all.contains(name) ? all.at(name) : Json();
}

using Step = std::function<Result<void>(const App& app, const Json& config)> Plugin::*;

// Runs one step of every plugin that has it, in registration order.
Result<void> run_plugin_steps(const App& app, Step step) {
    // Stops at the first failing step, so later plugins never run it. The message names the
    // plugin: plugin x failing with "no key" gives "plugin x failed to set up: no key". Plugins
    // that leave this step empty are skipped.
    for (const auto& name : app->plugin_order) {
        const Plugin& p = app->plugins.at(name);
        if (!(p.*step)) continue;
        if (auto st = (p.*step)(app, plugin_config(*app, name)); !st)
            return tavori::fail("plugin " + name + " failed to set up: " + st.error().message);
    }
    return {};
}

// The web view's own storage lives in the application's folders, not under the program name.
WebKitWebContext* new_web_context(const Identity& identity) {
    namespace fs = std::filesystem;
    // For identifier app.x this gives <user data dir>/app.x/webview and <user cache
    // dir>/app.x/webview.
    std::string data = (fs::path(g_get_user_data_dir()) / identity.identifier / "webview").string();
    std::string cache =
        (fs::path(g_get_user_cache_dir()) / identity.identifier / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The manager is handed to the new context, so only the local reference is released here.
    g_object_unref(manager);
    return context;
}

// Prints the error and ends the process with code 101 through exit_process, so exit hooks still
// run. It never returns.
[[noreturn]] void setup_failure(const App& app, const Error& e) {
    tavori::console_err("failed to set up the application: " + e.message);
    exit_process(app, 101);
}

}  // namespace

App app_of(gpointer state) {
    return static_cast<AppState*>(state)->self.lock();
}

Result<App> build(Builder builder, Context context) {
    // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return tavori::fail("libsodium cannot be initialised");

    auto app = std::make_shared<AppState>();
    // self lets GLib callbacks, which receive the raw AppState pointer, get back a shared App
    // through app_of.
    app->self = app;
    app->context = std::move(context);
    app->command_handler = std::move(builder.command_handler);
    app->setup = std::move(builder.setup);
    app->bridge_key = new_bridge_key();
    for (const auto& a : process_args())
        if (a == "--automation") app->automation = true;

    // A duplicate name fails the whole build before any plugin step has run.
    for (auto& p : builder.plugins) {
        if (app->plugins.contains(p.name))
            return tavori::fail("plugin " + p.name + " registered twice");
        app->plugin_order.push_back(p.name);
        app->plugins.emplace(p.name, std::move(p));
    }
    // before_display steps run before GTK is initialised, so they cannot use a display. Setup
    // steps run after the web context, the schemes and automation are in place.
    if (auto st = run_plugin_steps(app, &Plugin::before_display); !st)
        return tl::unexpected(st.error());

    gdk_set_allowed_backends("x11");  // the tray icon and window focusing speak X11
    if (!gtk_init_check(nullptr, nullptr)) return tavori::fail("cannot open the display");
    g_set_application_name(app->context.config.identity.product_name.c_str());
    app->web_context = new_web_context(app->context.config.identity);
    register_schemes(app);
    if (app->automation) allow_automation(app);

    if (auto st = run_plugin_steps(app, &Plugin::setup); !st) return tl::unexpected(st.error());
    return app;
}

// Opening the start windows and running the setup callback are queued, so they run on the main
// thread inside gtk_main. When gtk_main returns after gtk_main_quit, the process exits with code 0
// and this never returns.
void run_event_loop(App app) {
    dispatch([app] {
        if (auto st = open_start_windows(app); !st) setup_failure(app, st.error());
        if (app->setup)
            if (auto st = app->setup(app); !st) setup_failure(app, st.error());
    });
    gtk_main();
    exit_process(app, 0);
}

}  // namespace host
