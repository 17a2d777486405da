// Tray icons over the XEmbed system-tray protocol: a GtkPlug docked into the tray that owns
// _NET_SYSTEM_TRAY_S<screen>. Unlike the status-icon APIs it sees every pointer event.
#include "host/detail/state.h"
#include "host/plugin_args.h"
#include "host/plugins/image/image.h"
#include "host/plugins/menu/menu.h"
#include "host/resources.h"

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
    // The plug and its image: null from the moment the tray host went away (its end destroys
    // the plug) until a new plug is made. Everything else lives as long as the icon.
    GtkWidget* plug = nullptr;
    GdkPixbuf* full = nullptr;  // the icon at its own size; scaled to the tray's slot
    GtkWidget* image = nullptr;
    Window docked_to = None;
    int shown_size = 0;
    GtkWidget* menu = nullptr;  // a reference of the page's menu
    bool menu_on_left = false;
    std::string title;                   // an XEmbed tray shows none; kept for the page
    std::optional<std::string> tooltip;  // given to every new plug
    bool visible = true;
    bool removed = false;  // by the page: no new plug
    guint rebuild = 0;
};

struct TrayIcons {
    std::vector<std::shared_ptr<TrayIcon>> icons;  // they live until the process ends
};

void deliver(TrayIcon& t, TrayEventKind kind, MouseButton button, bool pressed, double xr, double yr) {
    App app = t.app.lock();
    if (!app || !t.plug || !t.settings.on_event) return;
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
    if (t.menu && ev->type == GDK_BUTTON_PRESS && (ev->button == 3 || (ev->button == 1 && t.menu_on_left)))
        gtk_menu_popup_at_pointer(GTK_MENU(t.menu), reinterpret_cast<GdkEvent*>(ev));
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
    if (size == t.shown_size || !t.full || !t.image) return;
    t.shown_size = size;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, size, size, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(t.image), scaled);
    g_object_unref(scaled);
}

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
    if (owner == None || owner == t.docked_to) return;  // none yet, or asked already
    XClientMessageEvent ev{};
    ev.type = ClientMessage;
    ev.window = owner;
    ev.message_type = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_SYSTEM_TRAY_OPCODE");
    ev.format = 32;
    ev.data.l[0] = CurrentTime;
    ev.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    ev.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(t.plug)));
    gdk_x11_display_error_trap_push(gd);
    XSendEvent(d, owner, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XSync(d, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    t.docked_to = owner;
}

// A tray that takes the selection announces itself on the root window.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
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
    if (!t.removed && !t.rebuild) t.rebuild = g_idle_add(rebuild_plug, &t);
}

void build_plug(TrayIcon& t) {
    t.plug = gtk_plug_new(0);
    gtk_widget_set_size_request(t.plug, ICON_SIZE + 2, ICON_SIZE + 2);
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                   GDK_POINTER_MOTION_MASK);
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
    if (!t.visible) gtk_widget_hide(t.plug);
    dock(t);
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
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_set_events(
            root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
        gdk_window_add_filter(root, on_root_event, icons.get());  // the icons live as long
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
    icons->icons.push_back(t);
    build_plug(*t);
    return {};
}

// ---- the page's tray commands ----------------------------------------------------------------

namespace {

struct TrayRef {
    std::string id;
};

std::shared_ptr<TrayIcon> icon_by_id(const App& app, const std::string& id) {
    auto icons = managed<TrayIcons>(app);
    if (!icons) return nullptr;
    for (const auto& i : icons->icons)
        if (i->settings.id == id) return i;
    return nullptr;
}

void show_pixbuf(TrayIcon& t, GdkPixbuf* full) {
    if (t.full) g_object_unref(t.full);
    t.full = full;
    if (!t.image) return;  // the next plug shows it
    int size = t.shown_size > 0 ? t.shown_size : ICON_SIZE;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(t.full, size, size, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(t.image), scaled);
    g_object_unref(scaled);
}

tl::expected<Icon, std::string> icon_arg(const App& app, const Json& v) {
    ResourceId rid = 0;
    if (v.is_number_unsigned()) rid = v.get<ResourceId>();
    else if (v.is_object() && v.contains("rid") && v["rid"].is_number_unsigned()) rid = v["rid"].get<ResourceId>();
    else return tl::unexpected(std::string("expected an image's resource id"));
    auto img = find_resource<Image>(app, rid);
    if (!img) return tl::unexpected("no image with the id " + std::to_string(rid));
    return Icon{img->rgba, static_cast<int>(img->width), static_cast<int>(img->height)};
}

tl::expected<GtkWidget*, std::string> menu_arg(const App& app, const Json& v) {
    if (v.is_null()) return nullptr;
    ResourceId rid = 0;
    if (v.is_number_unsigned()) rid = v.get<ResourceId>();
    else if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) rid = v[0].get<ResourceId>();
    else return tl::unexpected(std::string("expected a menu's resource id"));
    GtkWidget* m = menu_widget(app, rid);
    if (!m) return tl::unexpected("no menu with the id " + std::to_string(rid));
    return m;
}

void set_tooltip(TrayIcon& t, std::optional<std::string> text) {
    t.tooltip = std::move(text);
    if (t.plug) gtk_widget_set_tooltip_text(t.plug, t.tooltip ? t.tooltip->c_str() : nullptr);
}

void set_menu(TrayIcon& t, GtkWidget* menu) {
    if (t.menu) g_object_unref(t.menu);
    t.menu = menu ? GTK_WIDGET(g_object_ref(menu)) : nullptr;
}

using TrayFn = std::function<Answer(const App&, TrayIcon&, const Json&)>;

PluginCommand tray_command(const char* name, TrayFn fn) {
    return [name, fn = std::move(fn)](Json args, CallContext ctx, Responder respond) {
        auto rid = resource_arg(args, "rid", name);
        if (!rid) {
            respond(answer_error(Json(rid.error().message)));
            return;
        }
        auto ref = find_resource<TrayRef>(ctx.app, *rid);
        auto t = ref ? icon_by_id(ctx.app, ref->id) : nullptr;
        if (!t) {
            respond(answer_error(Json("no tray icon with the id " + std::to_string(*rid))));
            return;
        }
        respond(fn(ctx.app, *t, args));
    };
}

}  // namespace

Plugin tray_plugin() {
    Plugin p;
    p.name = "tray";
    p.commands["new"] = [](Json args, CallContext ctx, Responder respond) {
        Json o = args.value("options", Json::object());
        if (!o.is_object()) {
            respond(bad_args("new", "options", "expected an object"));
            return;
        }
        TrayIconSettings s;
        s.id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : "";
        if (s.id.empty()) {
            static uint64_t next = 1;
            s.id = "tray-" + std::to_string(next++);
        }
        if (!o.contains("icon") || o["icon"].is_null()) {
            s.icon = config(ctx.app).default_window_icon;
        } else if (auto icon = icon_arg(ctx.app, o["icon"]); icon) {
            s.icon = std::move(*icon);
        } else {
            respond(bad_args("new", "options.icon", icon.error()));
            return;
        }
        GtkWidget* menu = nullptr;
        if (o.contains("menu")) {
            auto m = menu_arg(ctx.app, o["menu"]);
            if (!m) {
                respond(bad_args("new", "options.menu", m.error()));
                return;
            }
            menu = *m;
        }
        if (auto st = create_tray_icon(ctx.app, s); !st) {
            respond(answer_error(Json(st.error().message)));
            return;
        }
        auto t = icon_by_id(ctx.app, s.id);
        set_menu(*t, menu);
        if (o.contains("tooltip") && o["tooltip"].is_string())
            set_tooltip(*t, o["tooltip"].get<std::string>());
        if (o.contains("title") && o["title"].is_string()) t->title = o["title"].get<std::string>();
        if (o.contains("showMenuOnLeftClick") && o["showMenuOnLeftClick"].is_boolean())
            t->menu_on_left = o["showMenuOnLeftClick"].get<bool>();
        ResourceId rid = add_resource(ctx.app, ctx.window, std::make_shared<TrayRef>(TrayRef{s.id}));
        respond(answer_value(Json::array({rid, s.id})));
    };
    p.commands["get_by_id"] = [](Json args, CallContext ctx, Responder respond) {
        auto id = opt_arg<std::string>(args, "id");
        if (!id || !*id) {
            respond(bad_args("get_by_id", "id", "expected a string"));
            return;
        }
        if (!icon_by_id(ctx.app, **id)) {
            respond(answer_value(Json()));
            return;
        }
        respond(answer_value(Json(add_resource(ctx.app, ctx.window, std::make_shared<TrayRef>(TrayRef{**id})))));
    };
    p.commands["remove_by_id"] = [](Json args, CallContext ctx, Responder respond) {
        auto id = opt_arg<std::string>(args, "id");
        if (!id || !*id) {
            respond(bad_args("remove_by_id", "id", "expected a string"));
            return;
        }
        auto icons = managed<TrayIcons>(ctx.app);
        auto t = icon_by_id(ctx.app, **id);
        if (!t) {
            respond(answer_value(Json()));
            return;
        }
        t->removed = true;
        if (t->rebuild) g_source_remove(t->rebuild);
        set_menu(*t, nullptr);
        if (t->plug) gtk_widget_destroy(t->plug);
        std::erase(icons->icons, t);
        respond(answer_value(Json()));
    };
    p.commands["set_icon"] = tray_command("set_icon", [](const App& app, TrayIcon& t, const Json& args) {
        Icon icon = config(app).default_window_icon;
        if (args.contains("icon") && !args["icon"].is_null()) {
            auto i = icon_arg(app, args["icon"]);
            if (!i) return bad_args("set_icon", "icon", i.error());
            icon = std::move(*i);
        }
        if (icon.width <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
            return bad_args("set_icon", "icon", "not a valid image");
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
        g_bytes_unref(bytes);
        show_pixbuf(t, pb);
        return answer_value(Json());
    });
    p.commands["set_menu"] = tray_command("set_menu", [](const App& app, TrayIcon& t, const Json& args) {
        auto m = menu_arg(app, args.value("menu", Json()));
        if (!m) return bad_args("set_menu", "menu", m.error());
        set_menu(t, *m);
        return answer_value(Json());
    });
    p.commands["set_tooltip"] = tray_command("set_tooltip", [](const App&, TrayIcon& t, const Json& args) {
        auto v = opt_arg<std::string>(args, "tooltip");
        if (!v) return bad_args("set_tooltip", "tooltip", v.error());
        set_tooltip(t, *v ? std::optional(**v) : std::nullopt);
        return answer_value(Json());
    });
    p.commands["set_title"] = tray_command("set_title", [](const App&, TrayIcon& t, const Json& args) {
        auto v = opt_arg<std::string>(args, "title");
        if (!v) return bad_args("set_title", "title", v.error());
        t.title = *v ? **v : "";
        return answer_value(Json());
    });
    p.commands["set_visible"] = tray_command("set_visible", [](const App&, TrayIcon& t, const Json& args) {
        auto v = opt_arg<bool>(args, "visible");
        if (!v || !*v) return bad_args("set_visible", "visible", "expected a boolean");
        t.visible = **v;
        if (!t.plug) return answer_value(Json());  // the next plug follows it
        if (t.visible)
            gtk_widget_show_all(t.plug);
        else gtk_widget_hide(t.plug);
        return answer_value(Json());
    });
    p.commands["set_show_menu_on_left_click"] =
        tray_command("set_show_menu_on_left_click", [](const App&, TrayIcon& t, const Json& args) {
            auto v = opt_arg<bool>(args, "onLeft");
            if (!v || !*v) return bad_args("set_show_menu_on_left_click", "onLeft", "expected a boolean");
            t.menu_on_left = **v;
            return answer_value(Json());
        });
    // Template icons and a folder for icon files belong to other desktops; nothing to do here.
    p.commands["set_icon_as_template"] = tray_command("set_icon_as_template",
                                                      [](const App&, TrayIcon&, const Json&) { return answer_value(Json()); });
    p.commands["set_temp_dir_path"] = [](Json, CallContext, Responder respond) { respond(answer_value(Json())); };
    return p;
}

}  // namespace host
