// Top-level windows with one web view each: their settings, creation, navigation policy and end.
#include <gdk/gdkx.h>

#include <algorithm>

#include "host/detail/core.h"
#include "host/resources.h"

namespace host {
namespace {

// Anything with "://" is kept; otherwise leading slashes are stripped and the page goes under the
// content origin, so "/index.html" and "index.html" both become CONTENT_ORIGIN + "/index.html".
std::string content_url(const std::string& page) {
    if (page.find("://") != std::string::npos) return page;
    std::string p = page;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    return std::string(CONTENT_ORIGIN) + "/" + p;
}

bool is_web_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with("https://") || u.starts_with("http://");
}

// A window of our content may navigate only within the content origin or to about:blank and
// about:srcdoc.
bool navigation_allowed(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return is_content_uri(uri) || u == "about:blank" || u == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // Response decisions keep WebKit's default handling; only navigations are checked.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* entry = static_cast<WindowEntry*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A window opened on a web page may browse the web, never into our content.
    bool allowed = entry->remote ? is_web_uri(uri) : navigation_allowed(uri);
    // A new-window request is refused even for an allowed URI; each refusal is logged as a warning
    // while the app lives.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
        webkit_policy_decision_ignore(decision);
        if (App app = entry->owner->self.lock())
            log(app, LogLevel::warn, "host",
                std::string("refused to load ") + (uri ? uri : "(none)"));
        // TRUE marks the decision as handled so WebKit applies the ignore.
        return TRUE;
    }
    return FALSE;
}

// Only windows opened at start count, matched by label.
bool is_start_window(const AppState& state, const std::string& label) {
    return std::ranges::any_of(state.context.config.windows,
                               [&](const auto& w) { return w.create && w.label == label; });
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    // Owner and label are copied first, because erasing the map entry destroys the WindowEntry
    // that data points to.
    AppState* state = entry->owner;
    std::string label = entry->label;
    state->windows.erase(label);  // frees entry
    // What the window's page held (connections, images, vaults, ...) goes with it.
    if (App app = state->self.lock()) close_window_resources(app, label);
    // The application's own window ends the program: the windows its page opened go with
    // it, so no instance without a visible way back is left behind.
    if (state->windows.empty() || is_start_window(*state, label)) gtk_main_quit();
}

// A page's window.close() destroys the GTK window, which then runs on_window_destroy.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (entry->window) gtk_widget_destroy(entry->window);
}

// Window functions need a GdkWindow, which exists only after realize; apply_window_functions
// returns early before that.
void on_window_realize(GtkWidget*, gpointer data) {
    apply_window_functions(*static_cast<WindowEntry*>(data));
}

GtkWidget* new_gtk_window(const App& app, const WindowSettings& s, WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    if (s.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
    } else {
        // A window that cannot be resized takes the size its content asks for.
        gtk_widget_set_size_request(GTK_WIDGET(view), s.width, s.height);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), s.closable);
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), s.focus);
    if (s.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // pixbuf_of returns a new reference and the window keeps its own, so ours is released; an
    // invalid icon sets none.
    if (GdkPixbuf* icon = pixbuf_of(app->context.config.default_window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return window;
}

// An existing label returns success without doing anything; open_window checks first to report it
// as an error. Whether a window is remote follows from its resolved URL, and a remote one must be
// http or https.
Result<void> create_window(const App& app, const WindowSettings& s) {
    if (app->windows.contains(s.label)) return {};
    auto entry = std::make_unique<WindowEntry>();
    entry->owner = app.get();
    entry->label = s.label;
    entry->settings = s;
    std::string url = content_url(s.url);
    entry->remote = !is_content_uri(url.c_str());
    if (entry->remote && !is_web_uri(url.c_str()))
        return tavori::fail("a window shows our content or an http(s) page, not " + s.url);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only windows of our content get the bridge; a failure frees the content manager and aborts.
    if (!entry->remote) {
        if (auto st = add_bridge(*entry, content); !st) {
            g_object_unref(content);
            return st;
        }
    }
    // Automation control goes only to the first window created.
    bool automated = app->automation && app->windows.empty();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context, "user-content-manager",
                     content, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so ours is dropped here.
    g_object_unref(content);
    if (!view) return tavori::fail("cannot create the web view");
    entry->view = view;
    // Handlers get the raw entry pointer; the entry stays owned by app->windows until
    // on_window_destroy erases it.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), entry.get());

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer tools, console output to stdout and script-opened windows without a user gesture
    // are all turned off.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    entry->window = new_gtk_window(app, s, view);
    g_signal_connect(entry->window, "realize", G_CALLBACK(on_window_realize), entry.get());
    g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());
    // Taken before the move, since entry is empty afterwards.
    GtkWidget* window = entry->window;
    app->windows.emplace(s.label, std::move(entry));
    // Loading starts before the window is shown; an invisible window still loads its page.
    webkit_web_view_load_uri(view, url.c_str());
    if (s.visible) gtk_widget_show_all(window);
    return {};
}

}  // namespace

// Missing keys keep the current value, so the defaults come from s as passed in.
void from_json(const Json& j, WindowSettings& s) {
    s.label = j.value("label", s.label);
    s.url = j.value("url", s.url);
    s.title = j.value("title", s.title);
    s.width = j.value("width", s.width);
    s.height = j.value("height", s.height);
    s.center = j.value("center", s.center);
    s.resizable = j.value("resizable", s.resizable);
    s.maximizable = j.value("maximizable", s.maximizable);
    s.minimizable = j.value("minimizable", s.minimizable);
    s.closable = j.value("closable", s.closable);
    s.create = j.value("create", s.create);
    s.visible = j.value("visible", s.visible);
    s.focus = j.value("focus", s.focus);
    s.decorations = j.value("decorations", s.decorations);
}

// Null for a non-positive width or a buffer that is not width*height*4 bytes. g_bytes_new copies
// the pixels and the pixbuf keeps the bytes, so the icon may change afterwards; the caller owns
// the returned reference.
GdkPixbuf* pixbuf_of(const Icon& icon) {
    if (icon.width <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

Result<void> open_start_windows(const App& app) {
    // The web view's helper processes must inherit none of our descriptors (a listening
    // socket held by a web process would outlive us and answer for us).
    keep_descriptors_from_children();
    for (const auto& w : app->context.config.windows) {
        if (!w.create) continue;
        // Stops at the first failure; windows already created stay open.
        if (auto st = create_window(app, w); !st) return st;
    }
    return {};
}

Result<void> open_window(const App& app, const WindowSettings& settings) {
    if (app->windows.contains(settings.label))
        return tavori::fail("a window with the label `" + settings.label + "` already exists");
    return create_window(app, settings);
}

void apply_window_functions(WindowEntry& w) {
    GdkWindow* gw = w.window ? gtk_widget_get_window(w.window) : nullptr;
    if (!gw) return;
    const WindowSettings& s = w.settings;
    int off = 0;  // GDK_FUNC_ALL plus bits means "all but these"
    if (!s.maximizable) off |= GDK_FUNC_MAXIMIZE;
    if (!s.minimizable) off |= GDK_FUNC_MINIMIZE;
    if (!s.closable) off |= GDK_FUNC_CLOSE;
    if (!s.resizable) off |= GDK_FUNC_RESIZE;
    // Not maximizable and not closable gives GDK_FUNC_ALL | MAXIMIZE | CLOSE, meaning all
    // functions but those two.
    gdk_window_set_functions(gw,
                             static_cast<GdkWMFunction>(off ? (GDK_FUNC_ALL | off) : GDK_FUNC_ALL));
}

std::vector<std::string> window_labels(const App& app) {
    std::vector<std::string> out;
    for (const auto& [label, w] : app->windows) out.push_back(label);
    return out;
}

Result<void> unminimize_window(const App& app, const std::string& label) {
    auto it = app->windows.find(label);
    if (it == app->windows.end() || !it->second->window) return tavori::fail("no such window");
    gtk_window_deiconify(GTK_WINDOW(it->second->window));
    return {};
}

Result<void> focus_window(const App& app, const std::string& label) {
    auto it = app->windows.find(label);
    if (it == app->windows.end() || !it->second->window) return tavori::fail("no such window");
    GtkWidget* w = it->second->window;
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return tavori::fail("the window is not realised");
    // An X11 server timestamp lets the window manager treat the request as recent; other backends
    // get GDK_CURRENT_TIME.
    guint32 time = GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w), time);
    return {};
}

}  // namespace host
