#pragma once
// What the host's own files (bridge, schemes, windows, automation, build) give each other.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "host/detail/state.h"

namespace host {

// The application of the AppState pointer a GLib callback was given; null once it is gone.
[[nodiscard]] App app_of(gpointer state);

// schemes.cpp: true for our own content (the content origin and what lies below it).
[[nodiscard]] bool is_content_uri(const char* uri);
// Registers the content scheme and the asset scheme on the application's web context.
void register_schemes(const App& app);

// bridge.cpp: a fresh random key for one launch.
[[nodiscard]] std::string new_bridge_key();
// Injects both halves of the page shim and routes the bridge's messages to the window.
[[nodiscard]] Result<void> add_bridge(WindowEntry& window, WebKitUserContentManager* content);

// windows.cpp: opens the windows that the configuration marks for creation.
[[nodiscard]] Result<void> open_start_windows(const App& app);

// automation.cpp: lets WebKitWebDriver drive the application (only with --automation).
void allow_automation(const App& app);

}  // namespace host
