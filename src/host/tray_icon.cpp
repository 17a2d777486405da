// Tray icons over the XEmbed system-tray protocol: a GtkPlug docked into the tray that owns
// _NET_SYSTEM_TRAY_S<screen>. Unlike the status-icon APIs it sees every pointer event.
#include "host/detail/state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#undef Status  // Xlib's macro would shadow our Status

namespace host {
namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr int ICON_SIZE = 22;

struct TrayIcon {
    std::weak_ptr<AppState> app;
    TrayIconSettings settings;
    GtkWidget* plug = nullptr;
    GdkPixbuf* full = nullptr;  // the icon at its own size; scaled to the tray's slot
    GtkWidget* image = nullptr;
    Window docked_to = None;
    int shown_size = 0;
};

struct TrayIcons {
    std::vector<std::shared_ptr<TrayIcon>> icons;  // they live until the process ends
};

void deliver(TrayIcon& t, TrayEventKind kind, MouseButton button, bool pressed, double xr, double yr) {
    App app = t.app.lock();
    if (!app || !t.settings.on_event) return;
    int scale = gtk_widget_get_scale_factor(t.plug);
    TrayEvent e{t.settings.id, kind, button, pressed, xr * scale, yr * scale};
    t.settings.on_event(app, e);
}

MouseButton button_of(guint b) {
    switch (b) {
        case 1: return MouseButton::left;
        case 2: return MouseButton::middle;
        case 3: return MouseButton::right;
        default: return MouseButton::other;
    }
}

gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    if (ev->type == GDK_BUTTON_PRESS)
        deliver(t, TrayEventKind::click, button_of(ev->button), true, ev->x_root, ev->y_root);
    else if (ev->type == GDK_2BUTTON_PRESS)
        deliver(t, TrayEventKind::double_click, button_of(ev->button), true, ev->x_root, ev->y_root);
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
    return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
    deliver(*static_cast<TrayIcon*>(data), TrayEventKind::move, MouseButton::left, false, ev->x_root,
            ev->y_root);
    return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle* alloc, gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    int size = std::max(8, std::min(alloc->width, alloc->height) - 2);
    if (size == t.shown_size || !t.full) return;
    t.shown_size = size;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, size, size, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(t.image), scaled);
    g_object_unref(scaled);
}

// Asks the current tray to take the icon; called again whenever the icon is not docked.
gboolean try_dock(gpointer data) {
    auto& t = *static_cast<TrayIcon*>(data);
    if (gtk_plug_get_embedded(GTK_PLUG(t.plug))) return G_SOURCE_CONTINUE;
    GdkDisplay* gd = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(gd)) return G_SOURCE_REMOVE;
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    int screen = GDK_SCREEN_XNUMBER(gdk_screen_get_default());
    std::string sel_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom selection = XInternAtom(d, sel_name.c_str(), False);
    Window owner = XGetSelectionOwner(d, selection);
    if (owner == None) {
        t.docked_to = None;
        return G_SOURCE_CONTINUE;
    }
    if (owner == t.docked_to) return G_SOURCE_CONTINUE;  // asked already; the tray is working on it
    XClientMessageEvent ev{};
    ev.type = ClientMessage;
    ev.window = owner;
    ev.message_type = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    ev.format = 32;
    ev.data.l[0] = CurrentTime;
    ev.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    ev.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(t.plug)));
    gdk_x11_display_error_trap_push(gd);
    XSendEvent(d, owner, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XSync(d, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    t.docked_to = owner;
    return G_SOURCE_CONTINUE;
}

void on_plug_unembedded(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<TrayIcon*>(data)->docked_to = None;
}

}  // namespace

Status create_tray_icon(const App& app, TrayIconSettings settings) {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return tavori::fail("the tray icon needs an X11 display");
    if (settings.icon.rgba.size() != static_cast<size_t>(settings.icon.width) * settings.icon.height * 4 ||
        settings.icon.width <= 0)
        return tavori::fail("the tray icon has no valid image");
    auto icons = managed<TrayIcons>(app);
    if (!icons) {
        icons = std::make_shared<TrayIcons>();
        manage(app, icons);
    }
    for (const auto& i : icons->icons)
        if (i->settings.id == settings.id) return tavori::fail("a tray icon with id " + settings.id + " exists");

    auto t = std::make_shared<TrayIcon>();
    t->app = app;
    t->settings = std::move(settings);
    GBytes* bytes = g_bytes_new(t->settings.icon.rgba.data(), t->settings.icon.rgba.size());
    t->full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, t->settings.icon.width,
                                        t->settings.icon.height, t->settings.icon.width * 4);
    g_bytes_unref(bytes);

    t->plug = gtk_plug_new(0);
    gtk_widget_set_size_request(t->plug, ICON_SIZE + 2, ICON_SIZE + 2);
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t->full, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
    t->image = gtk_image_new_from_pixbuf(scaled);
    g_object_unref(scaled);
    t->shown_size = ICON_SIZE;
    gtk_container_add(GTK_CONTAINER(box), t->image);
    gtk_container_add(GTK_CONTAINER(t->plug), box);
    TrayIcon* raw = t.get();
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), raw);
    g_signal_connect(box, "button-release-event", G_CALLBACK(on_release), raw);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_crossing), raw);
    g_signal_connect(box, "leave-notify-event", G_CALLBACK(on_crossing), raw);
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(on_motion), raw);
    g_signal_connect(t->image, "size-allocate", G_CALLBACK(on_size_allocate), raw);
    g_signal_connect(t->plug, "unmap-event", G_CALLBACK(on_plug_unembedded), raw);
    gtk_widget_show_all(t->plug);
    icons->icons.push_back(t);
    try_dock(raw);
    g_timeout_add(1000, try_dock, raw);
    return {};
}

}  // namespace host
