// Tray icons over the XEmbed system-tray protocol: a GtkPlug docked into the tray that owns
// _NET_SYSTEM_TRAY_S<screen>. Unlike the status-icon APIs it sees every pointer event.
#include "host/detail/tray_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include "host/detail/core.h"

namespace host {
namespace {

// Opcode of the dock request sent with _NET_SYSTEM_TRAY_OPCODE.
constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
// Size the image is drawn at until the tray allocates the plug; the plug asks for 2 px more.
constexpr int ICON_SIZE = 22;

// One list per application, kept as managed state; the root-window filter holds a raw pointer to
// it.
struct TrayIcons {
    std::vector<std::shared_ptr<TrayIcon>> icons;  // they live until the process ends
};

// Events are dropped when the app is gone, the plug is destroyed or no handler is set. Root
// coordinates are multiplied by the widget scale factor: x_root 100 at scale 2 is reported as 200.
void deliver(TrayIcon& t, TrayEventKind kind, MouseButton button, bool pressed, double xr,
             double yr) {
    App app = t.app.lock();
    if (!app || !t.plug || !t.settings.on_event) return;
    int scale = gtk_widget_get_scale_factor(t.plug);
    TrayEvent e{t.settings.id, kind, button, pressed, xr * scale, yr * scale};
    t.settings.on_event(app, e);
}

MouseButton button_of(guint b) {
    switch (b) {
        case 1:
            return MouseButton::left;
        case 2:
            return MouseButton::middle;
        case 3:
            return MouseButton::right;
        default:
            return MouseButton::other;
    }
}

// A right press, or a left press when menu_on_left is set, pops up the menu and is still reported
// as a click. GTK sends a double click as two presses followed by GDK_2BUTTON_PRESS, so the
// handler sees click events before double_click. TRUE stops further handling.
gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    if (t.menu && ev->type == GDK_BUTTON_PRESS &&
        (ev->button == 3 || (ev->button == 1 && t.menu_on_left)))
        gtk_menu_popup_at_pointer(GTK_MENU(t.menu), reinterpret_cast<GdkEvent*>(ev));
    if (ev->type == GDK_BUTTON_PRESS)
        deliver(t, TrayEventKind::click, button_of(ev->button), true, ev->x_root, ev->y_root);
    else if (ev->type == GDK_2BUTTON_PRESS)
        deliver(t, TrayEventKind::double_click, button_of(ev->button), true, ev->x_root,
                ev->y_root);
    return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
    deliver(*static_cast<TrayIcon*>(data), TrayEventKind::click, button_of(ev->button), false,
            ev->x_root, ev->y_root);
    return TRUE;
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
    // Crossings into our own child widgets or caused by grabs are not the pointer arriving.
    if (ev->detail == GDK_NOTIFY_INFERIOR || ev->mode != GDK_CROSSING_NORMAL) return FALSE;
    deliver(*static_cast<TrayIcon*>(data),
            ev->type == GDK_ENTER_NOTIFY ? TrayEventKind::enter : TrayEventKind::leave,
            MouseButton::left, false, ev->x_root, ev->y_root);
    // FALSE lets other handlers see crossings and motion.
    return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
    deliver(*static_cast<TrayIcon*>(data), TrayEventKind::move, MouseButton::left, false,
            ev->x_root, ev->y_root);
    return FALSE;
}

// Rescales the full image to the smaller side of the allocation less 2, at least 8: a 32x24
// allocation gives 22. An unchanged size returns early, so setting the image does not rescale
// again when its allocation comes back equal.
void on_size_allocate(GtkWidget*, GdkRectangle* alloc, gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    int size = std::max(8, std::min(alloc->width, alloc->height) - 2);
    if (size == t.shown_size || !t.full || !t.image) return;
    t.shown_size = size;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, size, size, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(t.image), scaled);
    g_object_unref(scaled);
}

// The tray selection is per screen, named with the default screen's number.
Atom tray_selection(GdkDisplay* gd) {
    std::string name =
        "_NET_SYSTEM_TRAY_S" + std::to_string(GDK_SCREEN_XNUMBER(gdk_screen_get_default()));
    return gdk_x11_get_xatom_by_name_for_display(gd, name.c_str());
}

// Asks the current tray to take the plug; again for every new tray (its MANAGER message).
void dock(TrayIcon& t) {
    if (!t.plug || gtk_plug_get_embedded(GTK_PLUG(t.plug))) return;
    GdkDisplay* gd = gdk_display_get_default();
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    Window owner = XGetSelectionOwner(d, tray_selection(gd));
    // docked_to is reset when the plug is destroyed, so a new plug asks again.
    if (owner == None || owner == t.docked_to) return;  // none yet, or asked already
    XClientMessageEvent ev{};
    ev.type = ClientMessage;
    ev.window = owner;
    ev.message_type = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_SYSTEM_TRAY_OPCODE");
    ev.format = 32;
    // The message carries the time, the dock opcode and the plug's X window id.
    ev.data.l[0] = CurrentTime;
    ev.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    ev.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(t.plug)));
    // The owner may vanish between the query and the send; the trap swallows the resulting X
    // error, and XSync makes it arrive before the trap is popped.
    gdk_x11_display_error_trap_push(gd);
    XSendEvent(d, owner, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XSync(d, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    t.docked_to = owner;
}

// A tray that takes the selection announces itself on the root window.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    // A MANAGER message carries the selection atom in data.l[1]; only our screen's tray selection
    // docks every icon. CONTINUE always lets other filters see the event.
    auto* xe = static_cast<XEvent*>(xevent);
    if (xe->type != ClientMessage) return GDK_FILTER_CONTINUE;
    GdkDisplay* gd = gdk_display_get_default();
    if (xe->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(gd, "MANAGER") ||
        static_cast<Atom>(xe->xclient.data.l[1]) != tray_selection(gd))
        return GDK_FILTER_CONTINUE;
    for (const auto& t : static_cast<TrayIcons*>(data)->icons) dock(*t);
    return GDK_FILTER_CONTINUE;
}

void build_plug(TrayIcon& t);

gboolean rebuild_plug(gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    // Cleared before building, so the new plug's destroy handler may schedule a rebuild of its
    // own.
    t.rebuild = 0;
    build_plug(t);
    return G_SOURCE_REMOVE;
}

// When the tray host ends, the plug is unembedded and its delete event destroys it: forget
// it, and give the icon a new plug that waits for the next tray.
void on_plug_destroy(GtkWidget*, gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    t.plug = nullptr;
    t.image = nullptr;
    t.docked_to = None;
    // Rebuilding waits for an idle pass instead of running inside the destroy handler. A removed
    // icon gets none, and a rebuild already pending is not scheduled twice.
    if (!t.removed && !t.rebuild) t.rebuild = g_idle_add(rebuild_plug, &t);
}

// gtk_plug_new(0) makes an unembedded plug that dock() offers to the tray. The event box is what
// selects the pointer events. Every handler gets a raw pointer to t, so t must outlive the plug;
// remove_tray_icon destroys the plug and cancels any pending rebuild before the icon leaves the
// list.
void build_plug(TrayIcon& t) {
    t.plug = gtk_plug_new(0);
    gtk_widget_set_size_request(t.plug, ICON_SIZE + 2, ICON_SIZE + 2);
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                   GDK_POINTER_MOTION_MASK);
    // t.full is set by create_tray_icon, which checks the image's dimensions first.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
    t.image = gtk_image_new_from_pixbuf(scaled);
    g_object_unref(scaled);
    t.shown_size = ICON_SIZE;
    gtk_container_add(GTK_CONTAINER(box), t.image);
    gtk_container_add(GTK_CONTAINER(t.plug), box);
    TrayIcon* raw = &t;
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), raw);
    g_signal_connect(box, "button-release-event", G_CALLBACK(on_release), raw);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_crossing), raw);
    g_signal_connect(box, "leave-notify-event", G_CALLBACK(on_crossing), raw);
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(on_motion), raw);
    g_signal_connect(t.image, "size-allocate", G_CALLBACK(on_size_allocate), raw);
    g_signal_connect(t.plug, "destroy", G_CALLBACK(on_plug_destroy), raw);
    if (t.tooltip) gtk_widget_set_tooltip_text(t.plug, t.tooltip->c_str());
    gtk_widget_show_all(t.plug);
    // show_all shows the children first; only the plug is then hidden, so set_tray_visible can
    // show it later.
    if (!t.visible) gtk_widget_hide(t.plug);
    // Docks at once if a tray exists; otherwise a later MANAGER message docks it.
    dock(t);
}

}  // namespace

// Fails when the display is not X11, when the RGBA buffer is not exactly width*height*4 bytes
// (16x16 needs 1024) or the width is not positive, and when the id is taken. The app's first icon
// creates the shared list and installs the root filter, once.
Result<void> create_tray_icon(const App& app, TrayIconSettings settings) {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return tavori::fail("the tray icon needs an X11 display");
    if (settings.icon.rgba.size() !=
            static_cast<size_t>(settings.icon.width) * settings.icon.height * 4 ||
        settings.icon.width <= 0)
        return tavori::fail("the tray icon has no valid image");
    auto icons = managed<TrayIcons>(app);
    if (!icons) {
        icons = std::make_shared<TrayIcons>();
        manage(app, icons);
        GdkWindow* root = gdk_get_default_root_window();
        // A tray sends its MANAGER message to the root window with the structure-notify mask, so
        // the root must select those events for the filter to see it.
        gdk_window_set_events(
            root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
        gdk_window_add_filter(root, on_root_event, icons.get());  // the icons live as long
    }
    for (const auto& i : icons->icons)
        if (i->settings.id == settings.id)
            return tavori::fail("a tray icon with id " + settings.id + " exists");

    auto t = std::make_shared<TrayIcon>();
    t->app = app;
    t->settings = std::move(settings);
    t->full = pixbuf_of(t->settings.icon);
    icons->icons.push_back(t);
    build_plug(*t);
    return {};
}

std::shared_ptr<TrayIcon> tray_icon_by_id(const App& app, const std::string& id) {
    auto icons = managed<TrayIcons>(app);
    if (!icons) return nullptr;
    for (const auto& i : icons->icons)
        if (i->settings.id == id) return i;
    return nullptr;
}

void remove_tray_icon(const App& app, const std::shared_ptr<TrayIcon>& t) {
    // Set first so the destroy handler below schedules no rebuild.
    t->removed = true;
    if (t->rebuild) g_source_remove(t->rebuild);
    // Drops the icon's reference to its menu.
    set_tray_menu(*t, nullptr);
    if (t->plug) gtk_widget_destroy(t->plug);
    // Dropping the list's shared_ptr leaves the icon to whoever else still holds it.
    if (auto icons = managed<TrayIcons>(app)) std::erase(icons->icons, t);
}

// Takes ownership of full and releases the previous image; with no image widget the next plug
// picks it up, else it is rescaled to the size shown now.
void set_tray_pixbuf(TrayIcon& t, GdkPixbuf* full) {
    if (t.full) g_object_unref(t.full);
    t.full = full;
    if (!t.image) return;  // the next plug shows it
    int size = t.shown_size > 0 ? t.shown_size : ICON_SIZE;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, size, size, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(t.image), scaled);
    g_object_unref(scaled);
}

void set_tray_menu(TrayIcon& t, GtkWidget* menu) {
    if (t.menu) g_object_unref(t.menu);
    // The icon keeps its own reference, so the caller keeps or drops theirs freely.
    t.menu = menu ? GTK_WIDGET(g_object_ref(menu)) : nullptr;
}

void set_tray_tooltip(TrayIcon& t, std::optional<std::string> text) {
    t.tooltip = std::move(text);
    if (t.plug) gtk_widget_set_tooltip_text(t.plug, t.tooltip ? t.tooltip->c_str() : nullptr);
}

void set_tray_visible(TrayIcon& t, bool visible) {
    t.visible = visible;
    if (!t.plug) return;  // the next plug follows it
    if (visible)
        gtk_widget_show_all(t.plug);
    else
        gtk_widget_hide(t.plug);
}

}  // namespace host
