// WebKitWebDriver sessions: the first start window is the view a session drives.
#include <cstdio>

#include "host/detail/core.h"

namespace host {
namespace {

// Gives WebKitWebDriver the view to drive, opening the start windows when none exists yet; it
// prefers the window of the first configured label and otherwise takes the first entry of
// app->windows.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    App app = app_of(data);
    if (!app) return nullptr;
    if (app->windows.empty()) (void)open_start_windows(app);
    // Returning null when no window could be opened leaves the session without a view.
    if (app->windows.empty()) return nullptr;
    // The first window in creation order is the one made for the session.
    const std::string& first = app->context.config.windows.empty()
                                   ? app->windows.begin()->first
                                   : app->context.config.windows[0].label;
    auto it = app->windows.find(first);
    return (it != app->windows.end() ? it->second : app->windows.begin()->second)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    App app = app_of(data);
    if (!app) return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.config.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Missing parts stay 0: a version of "2.5" is reported as 2.5.0.
    std::sscanf(app->context.config.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Connected per session, with the same raw data pointer the context signal received.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

void allow_automation(const App& app) {
    webkit_web_context_set_automation_allowed(app->web_context, TRUE);
    // The callbacks get the App's raw pointer and resolve it through app_of, returning early when
    // that gives nothing.
    g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started),
                     app.get());
}

}  // namespace host
