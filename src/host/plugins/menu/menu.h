#pragma once
// Native menus the page builds and holds by resource id: a menu of items (plain, check,
// separator, submenu). Choosing an item emits "menu-event" with the item's id to every window.
#include <gtk/gtk.h>

#include "host/resources.h"

namespace host {

// The GTK menu of a menu resource (a "Menu" or "Submenu"), or null.
[[nodiscard]] GtkWidget* menu_widget(const App& app, ResourceId rid);

// new, append, prepend, insert, remove, remove_at, items, get, text, set_text, is_enabled,
// set_enabled, is_checked, set_checked, popup; see docs/bridge.md.
[[nodiscard]] Plugin menu_plugin();

}  // namespace host
