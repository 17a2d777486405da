#pragma once
// The host's internal state; only the host's own files and its plugins include this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace host {

struct AppState;

struct WindowEntry {
    AppState* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowSettings settings;  // as opened, then as the page changed it
    bool remote = false;      // shows a page from outside our content: no bridge at all
    std::map<std::string, std::set<uint64_t>> listeners;  // event -> handler ids of the page
};

struct AppState {
    Context context;
    std::map<std::string, Plugin> plugins;  // by name
    std::vector<std::string> plugin_order;
    CommandHandler command_handler;
    std::function<Result<void>(const App&)> setup;
    std::string bridge_key;  // per launch; the page shim sends it with every call
    bool automation = false;
    WebKitWebContext* web_context = nullptr;
    std::weak_ptr<AppState> self;

    // Main thread only.
    std::map<std::string, std::unique_ptr<WindowEntry>> windows;

    std::mutex mutex;  // guards what follows
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
    struct NativeListener {
        std::string event;
        std::function<void(const Json&)> fn;
    };
    std::map<uint64_t, NativeListener> native_listeners;
    uint64_t next_listener = 1;
    LogSink log_sink;
    std::vector<std::function<void()>> exit_hooks;
};

// Opens a top-level window with its web view (main thread). Our own content gets the
// bridge; an absolute http(s) URL is shown without it.
[[nodiscard]] Result<void> open_window(const App& app, const WindowSettings& settings);
// Applies the settings' maximizable/minimizable/closable/resizable to the realised window.
void apply_window_functions(WindowEntry& window);
// The icon as a new pixbuf of its own size; null when its pixels do not fit its size.
[[nodiscard]] GdkPixbuf* pixbuf_of(const Icon& icon);

// Runs on the main thread: delivers an event to one window's page when it listens for it.
void deliver_event(WindowEntry& window, const std::string& event, const Json& payload);

// Called by exit_process before the process ends (logs are flushed here).
void add_exit_hook(const App& app, std::function<void()> hook);

}  // namespace host
