#pragma once
// The tray icons' state, shared by the XEmbed icon (tray_icon.cpp) and the page's tray plugin.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/detail/state.h"

namespace host {

struct TrayIcon {
    std::weak_ptr<AppState> app;
    TrayIconSettings settings;
    // The plug and its image: null from the moment the tray host went away (its end destroys
    // the plug) until a new plug is made. Everything else lives as long as the icon.
    GtkWidget* plug = nullptr;
    GdkPixbuf* full = nullptr;  // the icon at its own size; scaled to the tray's slot
    GtkWidget* image = nullptr;
    unsigned long docked_to = 0;  // the X11 window of the tray asked to dock, or None
    int shown_size = 0;
    GtkWidget* menu = nullptr;  // a reference of the page's menu
    bool menu_on_left = false;
    std::string title;                   // an XEmbed tray shows none; kept for the page
    std::optional<std::string> tooltip;  // given to every new plug
    bool visible = true;
    bool removed = false;  // by the page: no new plug
    guint rebuild = 0;
};

// The icon of that id, or null.
[[nodiscard]] std::shared_ptr<TrayIcon> tray_icon_by_id(const App& app, const std::string& id);
// Ends the icon for good: its plug, its menu reference and its place in the application.
void remove_tray_icon(const App& app, const std::shared_ptr<TrayIcon>& t);

// Takes the pixbuf's reference; the plug shows it scaled to the tray's slot.
void set_tray_pixbuf(TrayIcon& t, GdkPixbuf* full);
void set_tray_menu(TrayIcon& t, GtkWidget* menu);  // null: none
void set_tray_tooltip(TrayIcon& t, std::optional<std::string> text);
void set_tray_visible(TrayIcon& t, bool visible);

}  // namespace host
