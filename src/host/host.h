#pragma once
// A desktop web-view host over GTK 3 and WebKitGTK 4.1: windows with a web view, the embedded
// content scheme, the asset scheme, a command bridge from page scripts to native commands,
// events to the page, plugins, tray icons and path variables. It knows no application.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.h"

namespace host {

using Json = nlohmann::json;
using tavori::Error;
using tavori::Result;

// ---- configuration -------------------------------------------------------------------------

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the application's folders
    std::string description;
    std::string authors;
};

struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";  // a page of the embedded content, or an absolute URL
    std::string title;
    int width = 800;  // logical pixels of the content area
    int height = 600;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool create = true;  // opened when the event loop is ready
    bool visible = true;
    bool focus = true;
    bool decorations = true;
};
// Reads the fields present in j (camelCase as in the configuration); others keep their value.
void from_json(const Json& j, WindowSettings& s);

struct Icon {
    std::vector<uint8_t> rgba;  // row order, 4 bytes per pixel
    int width = 0;
    int height = 0;
};

struct SecuritySettings {
    std::optional<std::string> csp;        // none: no policy header
    std::vector<std::string> asset_scope;  // path patterns of the asset scheme
};

struct AppConfig {
    Identity identity;
    std::vector<WindowSettings> windows;
    Icon default_window_icon;
    SecuritySettings security;
    Json plugins = Json::object();  // per facility name, read by the facility at setup
};

// ---- permissions ---------------------------------------------------------------------------

struct CommandGrant {
    std::vector<std::string> windows;   // label patterns
    std::vector<std::string> webviews;  // label patterns
    bool local = true;                  // only the application's own content
    std::optional<uint64_t> scope;      // a key of command_scopes
};

struct ScopeLists {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct PermissionList {
    std::map<std::string, std::vector<CommandGrant>> grants;  // by "plugin:<name>|<command>"
    std::map<std::string, std::vector<CommandGrant>> denials;
    std::map<uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;  // by plugin name
};

// ---- the embedded content ------------------------------------------------------------------

struct SchemeResponse {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What the application hands to the build step.
struct Context {
    AppConfig config;
    PermissionList permissions;
    // Answers one request of the content scheme by its full URI; called on a worker thread.
    std::function<SchemeResponse(std::string_view uri)> serve_asset;
};

// The origin of the embedded content.
inline constexpr std::string_view CONTENT_SCHEME = "tavori";
inline constexpr std::string_view CONTENT_ORIGIN = "tavori://localhost";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";

// ---- the running application ---------------------------------------------------------------

struct AppState;  // owned by the host; shared by every copy of an App
using App = std::shared_ptr<AppState>;

// An answer to the page, as JSON texts: the value, or the error value.
using Answer = tl::expected<std::string, std::string>;
// Answers a call once, from any thread; later calls are ignored.
using Responder = std::function<void(Answer)>;

[[nodiscard]] Answer answer_value(const Json& value);
[[nodiscard]] Answer answer_error(const Json& value);  // e.g. an error text as a JSON string

// One call from the page that is not addressed to a plugin.
struct Invoke {
    std::string cmd;
    Json args = Json::object();
    std::optional<std::vector<uint8_t>> raw;  // set when the page sent bytes instead of arguments
    std::string window;                       // label of the calling window
    Responder respond;
};

// Gives true when it took the call; false makes the host refuse the call as unknown.
using CommandHandler = std::function<bool(Invoke& call)>;

struct CallContext {
    App app;
    std::string window;  // label of the calling window
    ScopeLists scopes;   // the command's scopes joined with the plugin's global scope
};

// Runs on the main thread; long work goes to runtime() and answers from there.
using PluginCommand = std::function<void(Json args, CallContext ctx, Responder respond)>;

struct Plugin {
    std::string name;
    // Called in registration order while the application is built, with the plugin's
    // section of AppConfig::plugins (null when absent).
    std::function<Result<void>(const App& app, const Json& config)> setup;
    std::map<std::string, PluginCommand> commands;
    // Like setup, but before the display is opened: for what must work without one.
    std::function<Result<void>(const App& app, const Json& config)> before_display;
};

struct Builder {
    std::function<Result<void>(const App& app)> setup;  // run once the windows are open
    // Every plugin, the host's own (app, event, window, ...) included, in registration order.
    std::vector<Plugin> plugins;
    CommandHandler command_handler;
};

// Runs the plugins' before_display steps, initialises GTK and WebKit, sets the plugins up
// in order. Call once, on the main thread.
[[nodiscard]] Result<App> build(Builder builder, Context context);

// Runs the event loop on the main thread: opens the windows marked for creation, calls the
// setup hook, and ends the process when the last window closes or a window it opened at
// start closes (the windows the page opened close with it). On a window or setup
// failure it writes the failure to standard error and ends with exit status 101.
[[noreturn]] void run_event_loop(App app);

// The command line the process was started with (set by main).
void set_process_args(int argc, char** argv);
[[nodiscard]] const std::vector<std::string>& process_args();

// Marks every open descriptor close-on-exec, so no child process (the web view's helpers,
// a restart) inherits one. Any thread.
void keep_descriptors_from_children();

// ---- operations on the application (any thread unless noted) -------------------------------

[[nodiscard]] const AppConfig& config(const App& app);

// The scopes that the permission list gives the caller's page for a command key: the
// command's scopes joined with its facility's global scope; empty when it grants nothing.
// For a facility that acts on another's ground (a vault file, an image path, a URL).
[[nodiscard]] ScopeLists granted_scopes(const CallContext& caller, std::string_view key);

// Runs fn on the main thread, later (never inside the caller).
void dispatch(std::function<void()> fn);

// The host's multi-threaded runtime, created on first use.
[[nodiscard]] boost::asio::any_io_executor runtime();

// Events to every listener (all windows' pages and native listeners), or to one window.
void emit(const App& app, std::string event, Json payload);
void emit_to(const App& app, std::string label, std::string event, Json payload);
// A native listener; gives an id for unlisten_native.
uint64_t listen_native(const App& app, std::string event, std::function<void(const Json&)> fn);
void unlisten_native(const App& app, uint64_t id);

// Labels of the open windows, in the host's map order. Main thread.
[[nodiscard]] std::vector<std::string> window_labels(const App& app);
[[nodiscard]] Result<void> unminimize_window(const App& app,
                                             const std::string& label);             // main thread
[[nodiscard]] Result<void> focus_window(const App& app, const std::string& label);  // main thread

// "$APPDATA", "$APPLOCALDATA", "$DOCUMENT", "$RESOURCE" and "$APPLOG".
[[nodiscard]] Result<std::filesystem::path> resolve_path_variable(const App& app,
                                                                  std::string_view variable);

// Per-application state of a plugin, keyed by type: set once at setup, read later.
void manage_state(const App& app, std::type_index type, std::shared_ptr<void> state);
[[nodiscard]] std::shared_ptr<void> managed_state(const App& app, std::type_index type);
template <class T>
void manage(const App& app, std::shared_ptr<T> state) {
    manage_state(app, typeid(T), std::move(state));
}
template <class T>
[[nodiscard]] std::shared_ptr<T> managed(const App& app) {
    return std::static_pointer_cast<T>(managed_state(app, typeid(T)));
}

// The host's own log records go to the sink that a logging plugin installs (none: dropped).
enum class LogLevel { trace = 1, debug = 2, info = 3, warn = 4, error = 5 };
using LogSink =
    std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
void set_log_sink(const App& app, LogSink sink);
void log(const App& app, LogLevel level, std::string_view target, std::string_view message);

// Ends the process now; restart replaces it with a fresh start of the same program.
[[noreturn]] void exit_process(const App& app, int code);
[[noreturn]] void restart_process(const App& app);

// ---- tray icons (main thread) ---------------------------------------------------------------

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle, other };

struct TrayEvent {
    std::string id;
    TrayEventKind kind = TrayEventKind::click;
    MouseButton button = MouseButton::left;  // click and double click
    bool pressed = true;                     // click: pressed or released
    double x = 0;                            // pointer position in physical screen pixels
    double y = 0;
};

struct TrayIconSettings {
    std::string id;
    Icon icon;
    std::function<void(const App&, const TrayEvent&)> on_event;
};

// Shows the icon in the system tray (XEmbed) for the rest of the process; it docks
// whenever a tray is or becomes present.
[[nodiscard]] Result<void> create_tray_icon(const App& app, TrayIconSettings settings);

}  // namespace host
