// Windows and their web views over GTK 3 on X11. Sizes and positions cross the bridge in
// physical pixels (logical pixels times the window's scale factor).
#include "host/plugins/window/window.h"

#include <gdk/gdkx.h>

#include <cmath>
#include <string>

#include "common/text.h"
#include "host/args.h"
#include "host/detail/state.h"
#include "host/plugins/image/image.h"
#include "host/resources.h"

namespace host {
namespace {

using Command = std::function<void(Json args, CallContext ctx, Responder respond)>;

// The window a call names by "label", else the calling window.
WindowEntry* target(const CallContext& ctx, const Json& args, std::string& error) {
    // The label defaults to the calling window's own label, so a call with no "label" (or a
    // non-string one) acts on the window that sent it.
    std::string label = ctx.window;
    if (auto it = args.find("label"); it != args.end() && it->is_string())
        label = it->get<std::string>();
    auto w = ctx.app->windows.find(label);
    // An entry whose widget pointer is null counts as not found, the same as an unknown label, so
    // no command below ever sees a null window.
    if (w == ctx.app->windows.end() || !w->second->window) {
        error = "window not found: " + label;
        return nullptr;
    }
    return w->second.get();
}

GtkWindow* gtk_of(WindowEntry& w) {
    // A plain cast of the entry's widget, used wherever a GtkWindow call is needed.
    return GTK_WINDOW(w.window);
}
int scale_of(WindowEntry& w) {
    // The integer GTK 3 scale factor that every logical value here is multiplied by to make the
    // physical pixels the bridge expects.
    return gtk_widget_get_scale_factor(w.window);
}

Json size_json(int w, int h) {
    return {{"width", w}, {"height", h}};
}
Json point_json(int x, int y) {
    return {{"x", x}, {"y", y}};
}

// A window command: finds the window, then runs fn, which gives the answer.
void add(Plugin& p, const std::string& name, std::function<Answer(WindowEntry&, const Json&)> fn) {
    // Every command registered through here shares one shape: look up the window, answer with an
    // error if it is missing, else answer with whatever fn returns. fn runs only with a valid
    // entry.
    p.commands[name] = [fn = std::move(fn)](Json args, CallContext ctx, Responder respond) {
        std::string error;
        WindowEntry* w = target(ctx, args, error);
        if (!w) {
            respond(answer_error(Json(error)));
            return;
        }
        respond(fn(*w, args));
    };
}

void add_flag(Plugin& p, const std::string& name, std::function<void(WindowEntry&, bool)> fn) {
    // The name is captured so that argument errors name the command that failed.
    add(p, name, [name, fn = std::move(fn)](WindowEntry& w, const Json& args) {
        auto v = opt_arg<bool>(args, "value");
        // A failed result means "value" was present but not a boolean; an empty optional on the
        // next line means it was absent. Both are reported without calling fn.
        if (!v) return bad_args(name, "value", v.error());
        if (!*v) return bad_args(name, "value", "missing");
        fn(w, **v);
        return answer_value(Json());
    });
}

Answer unsupported(const std::string& what) {
    // Every command routed here answers with an error, so callers can tell an unsupported command
    // from a silent success.
    return answer_error(Json(what + " is not supported on this desktop (X11/GTK)"));
}

// {type: "Logical"|"Physical", data: {a, b}}, {Logical: {a, b}}, or plain {a, b} (logical);
// gives logical pixels of the window.
tl::expected<std::pair<double, double>, std::string> logical_pair(const Json& v, const char* a,
                                                                  const char* b, int scale) {
    // Anything other than an object, null included, fails here before any key is read.
    if (!v.is_object()) return tl::unexpected(std::string("expected an object"));
    const Json* data = &v;
    bool physical = false;
    if (auto t = v.find("type"); t != v.end() && t->is_string()) {
        // A "type" field wins over the other two forms. Any string other than "Logical" or
        // "Physical" is rejected rather than treated as logical.
        physical = *t == "Physical";
        if (!physical && *t != "Logical")
            return tl::unexpected(std::string("type is Logical or Physical"));
        auto d = v.find("data");
        if (d == v.end()) return tl::unexpected(std::string("missing data"));
        data = &*d;
    } else if (v.contains("Physical")) {
        physical = true;
        data = &v.at("Physical");
    } else if (v.contains("Logical")) {
        data = &v.at("Logical");
    }
    // Both keys must be present and numeric. Integers and floats are both accepted, since
    // get<double> below converts either.
    if (!data->is_object() || !data->contains(a) || !data->contains(b) || !(*data)[a].is_number() ||
        !(*data)[b].is_number())
        return tl::unexpected(std::string("expected numbers ") + a + " and " + b);
    double x = (*data)[a].get<double>(), y = (*data)[b].get<double>();
    // Physical input is divided by the window's scale. For example, {type: "Physical", data:
    // {width: 1600, height: 1200}} at scale 2 becomes 800 x 600 logical, while the same numbers in
    // plain form stay 1600 x 1200.
    if (physical) {
        x /= scale;
        y /= scale;
    }
    return std::pair{x, y};
}

Json monitor_json(GdkMonitor* m) {
    // A missing monitor gives JSON null, which the monitor commands pass on as "no monitor".
    if (!m) return Json();
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // GDK reports geometry in logical pixels. Multiplying by the monitor's own scale gives
    // physical values: a 1920 x 1080 monitor at position (1920, 0) with scale 2 is reported as
    // 3840 x 2160 at (3840, 0).
    int s = gdk_monitor_get_scale_factor(m);
    // The model string may be null, and that is sent as a null name.
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? Json(model) : Json()},
            {"size", size_json(r.width * s, r.height * s)},
            {"position", point_json(r.x * s, r.y * s)},
            {"scaleFactor", s}};
}

bool is_maximized(WindowEntry& w) {
    return gtk_window_is_maximized(gtk_of(w));
}
bool state_has(WindowEntry& w, GdkWindowState bit) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    // Before the window is realised there is no GdkWindow, so every state query answers false
    // then.
    return gw && (gdk_window_get_state(gw) & bit);
}

GdkCursorType cursor_type(const std::string& name) {
    // Names with no closer X cursor share one, so several names map to the same shape
    // (hand/pointer, ewResize/colResize, several to GDK_PLUS).
    static const std::map<std::string, GdkCursorType> table{
        {"default", GDK_LEFT_PTR},
        {"crosshair", GDK_CROSSHAIR},
        {"hand", GDK_HAND2},
        {"pointer", GDK_HAND2},
        {"arrow", GDK_LEFT_PTR},
        {"move", GDK_FLEUR},
        {"text", GDK_XTERM},
        {"wait", GDK_WATCH},
        {"help", GDK_QUESTION_ARROW},
        {"progress", GDK_WATCH},
        {"notAllowed", GDK_X_CURSOR},
        {"eResize", GDK_RIGHT_SIDE},
        {"nResize", GDK_TOP_SIDE},
        {"sResize", GDK_BOTTOM_SIDE},
        {"wResize", GDK_LEFT_SIDE},
        {"neResize", GDK_TOP_RIGHT_CORNER},
        {"nwResize", GDK_TOP_LEFT_CORNER},
        {"seResize", GDK_BOTTOM_RIGHT_CORNER},
        {"swResize", GDK_BOTTOM_LEFT_CORNER},
        {"ewResize", GDK_SB_H_DOUBLE_ARROW},
        {"nsResize", GDK_SB_V_DOUBLE_ARROW},
        {"colResize", GDK_SB_H_DOUBLE_ARROW},
        {"rowResize", GDK_SB_V_DOUBLE_ARROW},
        {"grab", GDK_HAND1},
        {"grabbing", GDK_FLEUR},
        {"allScroll", GDK_FLEUR},
        {"cell", GDK_PLUS},
        {"copy", GDK_PLUS},
        {"alias", GDK_LEFT_PTR},
        {"contextMenu", GDK_LEFT_PTR},
        {"noDrop", GDK_X_CURSOR},
        {"verticalText", GDK_XTERM},
        {"zoomIn", GDK_PLUS},
        {"zoomOut", GDK_PLUS},
    };
    auto it = table.find(name);
    // GDK_BLANK_CURSOR is returned for unknown names. set_cursor_icon treats that value as
    // "unknown", so a blank cursor is never chosen through this table.
    return it == table.end() ? GDK_BLANK_CURSOR : it->second;
}

GdkDevice* pointer() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    // Null when the display has no seat; callers answer "no pointer device" in that case.
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

guint32 server_time(WindowEntry& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    // An X server timestamp for calls that take a time, such as present and begin_move_drag. When
    // the window is unrealised or not on X11, GDK_CURRENT_TIME stands in.
    return gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
}

std::string theme_name() {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    // Both properties are read in one call. The theme name comes back as a newly allocated string
    // (or null), freed below.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &name, nullptr);
    const std::string n = tavori::ascii_lower(name ? name : "");
    g_free(name);
    // Dark wins if the user prefers dark or the theme name contains "dark" in any case. For
    // example, "Adwaita-Dark" lowercases to "adwaita-dark" and gives "dark"; "Adwaita" gives
    // "light".
    return dark || n.find("dark") != std::string::npos ? "dark" : "light";
}

}  // namespace

Plugin window_plugin() {
    Plugin p;
    p.name = "window";

    p.commands["get_all_windows"] = [](Json, CallContext ctx, Responder respond) {
        // Registered directly rather than through add, because it needs no target window.
        respond(answer_value(Json(window_labels(ctx.app))));
    };
    p.commands["create"] = [](Json, CallContext, Responder respond) {
        // Windows are only made through the webview plugin's create_webview_window, so this name
        // always answers with an error.
        respond(answer_error(
            Json("window creation goes through plugin:webview|create_webview_window")));
    };

    add(p, "title", [](WindowEntry& w, const Json&) {
        const char* t = gtk_window_get_title(gtk_of(w));
        // A window with no title answers with an empty string, not null.
        return answer_value(Json(t ? t : ""));
    });
    add(p, "set_title", [](WindowEntry& w, const Json& args) {
        auto v = opt_arg<std::string>(args, "value");
        if (!v) return bad_args("set_title", "value", v.error());
        if (!*v) return bad_args("set_title", "value", "missing");
        // The optional holds the string; c_str passes it to GTK, which keeps its own copy of the
        // title.
        gtk_window_set_title(gtk_of(w), (*v)->c_str());
        return answer_value(Json());
    });
    add(p, "scale_factor",
        [](WindowEntry& w, const Json&) { return answer_value(Json(scale_of(w))); });
    add(p, "theme", [](WindowEntry&, const Json&) { return answer_value(Json(theme_name())); });

    // Positions and sizes.
    add(p, "inner_position", [](WindowEntry& w, const Json&) {
        int x = 0, y = 0, s = scale_of(w);
        // The origin is the client area's top-left in root coordinates. An unrealised window
        // reports (0, 0).
        if (GdkWindow* gw = gtk_widget_get_window(w.window)) gdk_window_get_origin(gw, &x, &y);
        return answer_value(point_json(x * s, y * s));
    });
    add(p, "outer_position", [](WindowEntry& w, const Json&) {
        int x = 0, y = 0, s = scale_of(w);
        if (GdkWindow* gw = gtk_widget_get_window(w.window)) {
            GdkRectangle r;
            // Frame extents include the window manager's decorations, so this differs from
            // inner_position by the title bar and borders.
            gdk_window_get_frame_extents(gw, &r);
            x = r.x;
            y = r.y;
        }
        return answer_value(point_json(x * s, y * s));
    });
    add(p, "inner_size", [](WindowEntry& w, const Json&) {
        int s = scale_of(w);
        // The allocation is the widget's current logical size, scaled up to physical.
        return answer_value(size_json(gtk_widget_get_allocated_width(w.window) * s,
                                      gtk_widget_get_allocated_height(w.window) * s));
    });
    add(p, "outer_size", [](WindowEntry& w, const Json&) {
        int s = scale_of(w), width = gtk_widget_get_allocated_width(w.window),
            height = gtk_widget_get_allocated_height(w.window);
        // Without a GdkWindow there are no frame extents, so the inner allocation set just above
        // is returned instead.
        if (GdkWindow* gw = gtk_widget_get_window(w.window)) {
            GdkRectangle r;
            gdk_window_get_frame_extents(gw, &r);
            width = r.width;
            height = r.height;
        }
        return answer_value(size_json(width * s, height * s));
    });
    add(p, "set_size", [](WindowEntry& w, const Json& args) {
        auto v = logical_pair(args.value("value", Json()), "width", "height", scale_of(w));
        if (!v) return bad_args("set_size", "value", v.error());
        // The check runs after physical-to-logical conversion. Physical 1 x 1 at scale 2 becomes
        // 0.5 x 0.5 and is rejected, while 2 x 2 passes as 1 x 1.
        if (v->first < 1 || v->second < 1)
            return bad_args("set_size", "value", "a size is at least 1x1");
        // Values are rounded to the nearest whole logical pixel (halves away from zero): 800.5
        // becomes 801.
        gtk_window_resize(gtk_of(w), static_cast<int>(std::lround(v->first)),
                          static_cast<int>(std::lround(v->second)));
        return answer_value(Json());
    });
    // One factory serves both min and max. It differs only in which GdkGeometry fields and which
    // hint bit it fills.
    auto size_limit = [](const char* name, bool is_min) {
        return [name, is_min](WindowEntry& w, const Json& args) {
            GdkGeometry g{};
            Json value = args.value("value", Json());
            int hint = is_min ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE;
            // A null or absent value passes an empty hint mask, clearing the size hints instead of
            // setting one.
            if (value.is_null()) {
                gtk_window_set_geometry_hints(gtk_of(w), nullptr, &g,
                                              static_cast<GdkWindowHints>(0));
                return answer_value(Json());
            }
            auto v = logical_pair(value, "width", "height", scale_of(w));
            if (!v) return bad_args(name, "value", v.error());
            int width = static_cast<int>(std::lround(v->first)),
                height = static_cast<int>(std::lround(v->second));
            (is_min ? g.min_width : g.max_width) = width;
            (is_min ? g.min_height : g.max_height) = height;
            // The mask carries only this call's bit, so GTK reads only the fields just filled from
            // g.
            gtk_window_set_geometry_hints(gtk_of(w), nullptr, &g,
                                          static_cast<GdkWindowHints>(hint));
            return answer_value(Json());
        };
    };
    add(p, "set_min_size", size_limit("set_min_size", true));
    add(p, "set_max_size", size_limit("set_max_size", false));
    add(p, "set_position", [](WindowEntry& w, const Json& args) {
        auto v = logical_pair(args.value("value", Json()), "x", "y", scale_of(w));
        if (!v) return bad_args("set_position", "value", v.error());
        // The position goes to gtk_window_move in logical pixels, after the same rounding as
        // set_size.
        gtk_window_move(gtk_of(w), static_cast<int>(std::lround(v->first)),
                        static_cast<int>(std::lround(v->second)));
        return answer_value(Json());
    });
    add(p, "center", [](WindowEntry& w, const Json&) {
        GdkDisplay* d = gdk_display_get_default();
        GdkWindow* gw = gtk_widget_get_window(w.window);
        // An unrealised window has no monitor of its own, so the primary monitor is used instead.
        GdkMonitor* m =
            gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
        if (!m) return answer_error(Json("no monitor to center the window on"));
        GdkRectangle r;
        // The work area leaves out panels, so the window is centred in the usable space. For a
        // work area at x = 0 with width 1920 and a window 800 wide, x = 0 + (1920 - 800) / 2 =
        // 560.
        gdk_monitor_get_workarea(m, &r);
        int width = 0, height = 0;
        gtk_window_get_size(gtk_of(w), &width, &height);
        gtk_window_move(gtk_of(w), r.x + (r.width - width) / 2, r.y + (r.height - height) / 2);
        return answer_value(Json());
    });

    // Visibility and state.
    add(p, "show", [](WindowEntry& w, const Json&) {
        // show_all also shows every child, so the web view becomes visible along with the window.
        gtk_widget_show_all(w.window);
        return answer_value(Json());
    });
    add(p, "hide", [](WindowEntry& w, const Json&) {
        gtk_widget_hide(w.window);
        return answer_value(Json());
    });
    add(p, "minimize", [](WindowEntry& w, const Json&) {
        // The stored setting is checked, not GTK, so a disallowed minimize answers with an error
        // instead of doing nothing.
        if (!w.settings.minimizable)
            return answer_error(Json("the window " + w.label + " is not minimizable"));
        gtk_window_iconify(gtk_of(w));
        return answer_value(Json());
    });
    add(p, "unminimize", [](WindowEntry& w, const Json&) {
        // Unlike minimize and maximize, the reverse actions have no settings check.
        gtk_window_deiconify(gtk_of(w));
        return answer_value(Json());
    });
    add(p, "maximize", [](WindowEntry& w, const Json&) {
        if (!w.settings.maximizable)
            return answer_error(Json("the window " + w.label + " is not maximizable"));
        gtk_window_maximize(gtk_of(w));
        return answer_value(Json());
    });
    add(p, "unmaximize", [](WindowEntry& w, const Json&) {
        gtk_window_unmaximize(gtk_of(w));
        return answer_value(Json());
    });
    add(p, "internal_toggle_maximize", [](WindowEntry& w, const Json&) {
        // When the window may not be maximized or resized, the toggle still answers success and
        // leaves the window as it is.
        if (!w.settings.maximizable || !w.settings.resizable) return answer_value(Json());
        if (is_maximized(w))
            gtk_window_unmaximize(gtk_of(w));
        else
            gtk_window_maximize(gtk_of(w));
        return answer_value(Json());
    });
    add_flag(p, "set_fullscreen", [](WindowEntry& w, bool on) {
        if (on)
            gtk_window_fullscreen(gtk_of(w));
        else
            gtk_window_unfullscreen(gtk_of(w));
    });
    add(p, "is_maximized",
        [](WindowEntry& w, const Json&) { return answer_value(Json(is_maximized(w))); });
    add(p, "is_minimized", [](WindowEntry& w, const Json&) {
        return answer_value(Json(state_has(w, GDK_WINDOW_STATE_ICONIFIED)));
    });
    add(p, "is_fullscreen", [](WindowEntry& w, const Json&) {
        return answer_value(Json(state_has(w, GDK_WINDOW_STATE_FULLSCREEN)));
    });
    add(p, "is_focused", [](WindowEntry& w, const Json&) {
        // Toplevel focus means the window itself holds keyboard focus, not just one of its
        // widgets.
        return answer_value(Json(static_cast<bool>(gtk_window_has_toplevel_focus(gtk_of(w)))));
    });
    add(p, "is_visible", [](WindowEntry& w, const Json&) {
        return answer_value(Json(static_cast<bool>(gtk_widget_get_visible(w.window))));
    });
    add(p, "is_decorated", [](WindowEntry& w, const Json&) {
        return answer_value(Json(static_cast<bool>(gtk_window_get_decorated(gtk_of(w)))));
    });
    add(p, "is_resizable", [](WindowEntry& w, const Json&) {
        return answer_value(Json(static_cast<bool>(gtk_window_get_resizable(gtk_of(w)))));
    });
    add(p, "is_always_on_top", [](WindowEntry& w, const Json&) {
        // Read from the window manager's state, so it reflects the current state rather than what
        // was last requested through set_always_on_top.
        return answer_value(Json(state_has(w, GDK_WINDOW_STATE_ABOVE)));
    });
    add(p, "is_enabled", [](WindowEntry& w, const Json&) {
        // Enabled here means the widget is sensitive to input.
        return answer_value(Json(static_cast<bool>(gtk_widget_get_sensitive(w.window))));
    });
    add(p, "is_maximizable",
        [](WindowEntry& w, const Json&) { return answer_value(Json(w.settings.maximizable)); });
    add(p, "is_minimizable",
        [](WindowEntry& w, const Json&) { return answer_value(Json(w.settings.minimizable)); });
    add(p, "is_closable",
        [](WindowEntry& w, const Json&) { return answer_value(Json(w.settings.closable)); });

    add_flag(p, "set_resizable", [](WindowEntry& w, bool on) {
        // The setting is stored before apply_window_functions runs, so that call sees the new
        // value.
        w.settings.resizable = on;
        gtk_window_set_resizable(gtk_of(w), on);
        apply_window_functions(w);
    });
    add_flag(p, "set_maximizable", [](WindowEntry& w, bool on) {
        w.settings.maximizable = on;
        apply_window_functions(w);
    });
    add_flag(p, "set_minimizable", [](WindowEntry& w, bool on) {
        w.settings.minimizable = on;
        apply_window_functions(w);
    });
    add_flag(p, "set_closable", [](WindowEntry& w, bool on) {
        w.settings.closable = on;
        // Closable maps to GTK's deletable flag (the title bar's close button) as well as to the
        // stored setting.
        gtk_window_set_deletable(gtk_of(w), on);
        apply_window_functions(w);
    });
    add_flag(p, "set_decorations",
             [](WindowEntry& w, bool on) { gtk_window_set_decorated(gtk_of(w), on); });
    add_flag(p, "set_always_on_top",
             [](WindowEntry& w, bool on) { gtk_window_set_keep_above(gtk_of(w), on); });
    add_flag(p, "set_skip_taskbar",
             [](WindowEntry& w, bool on) { gtk_window_set_skip_taskbar_hint(gtk_of(w), on); });
    add(p, "set_focus", [](WindowEntry& w, const Json&) {
        // Present with a server timestamp both raises the window and asks for focus. The
        // unrealised or non-X11 fallback time comes from server_time.
        gtk_window_present_with_time(gtk_of(w), server_time(w));
        return answer_value(Json());
    });
    add(p, "request_user_attention", [](WindowEntry& w, const Json& args) {
        // Any non-null value sets the urgency hint. A missing or null value clears it, so one
        // command both requests attention and cancels the request.
        bool urgent = args.contains("value") && !args.at("value").is_null();
        gtk_window_set_urgency_hint(gtk_of(w), urgent);
        return answer_value(Json());
    });
    add(p, "set_icon", [](WindowEntry& w, const Json& args) {
        auto rid = resource_arg(args, "value", "set_icon");
        if (!rid) return answer_error(Json(rid.error().message));
        // The image is looked up through the owning app's resources; self.lock() turns the owner's
        // weak self-reference into a strong one for the lookup.
        auto img = find_resource<Image>(w.owner->self.lock(), *rid);
        if (!img) return answer_error(Json("no image with the id " + std::to_string(*rid)));
        // The image's RGBA bytes and size are turned into a pixbuf. A null result is reported with
        // the same message as a missing image.
        GdkPixbuf* pb =
            pixbuf_of(Icon{img->rgba, static_cast<int>(img->width), static_cast<int>(img->height)});
        if (!pb) return answer_error(Json("no image with the id " + std::to_string(*rid)));
        gtk_window_set_icon(gtk_of(w), pb);
        // gtk_window_set_icon keeps its own reference, so the local one is released right away.
        g_object_unref(pb);
        return answer_value(Json());
    });

    // The pointer.
    add(p, "cursor_position", [](WindowEntry& w, const Json&) {
        GdkDevice* dev = pointer();
        if (!dev) return answer_error(Json("no pointer device"));
        int x = 0, y = 0, s = scale_of(w);
        // Passing null for the screen asks only for coordinates. They are logical root
        // coordinates, scaled by this window's factor.
        gdk_device_get_position(dev, nullptr, &x, &y);
        return answer_value(point_json(x * s, y * s));
    });
    add(p, "set_cursor_position", [](WindowEntry& w, const Json& args) {
        auto v = logical_pair(args.value("value", Json()), "x", "y", scale_of(w));
        if (!v) return bad_args("set_cursor_position", "value", v.error());
        GdkDevice* dev = pointer();
        GdkWindow* gw = gtk_widget_get_window(w.window);
        // An unrealised window has no origin to offset from, and that case reports the same error
        // as a missing pointer.
        if (!dev || !gw) return answer_error(Json("no pointer device"));
        int ox = 0, oy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        // The target is taken relative to the window's client area: the logical pair is added to
        // the window's root origin and truncated toward zero, not rounded.
        gdk_device_warp(dev, gtk_widget_get_screen(w.window), ox + static_cast<int>(v->first),
                        oy + static_cast<int>(v->second));
        return answer_value(Json());
    });
    add(p, "set_cursor_icon", [](WindowEntry& w, const Json& args) {
        auto v = opt_arg<std::string>(args, "value");
        // A type error and a missing value get the same message here, unlike add_flag.
        if (!v || !*v) return bad_args("set_cursor_icon", "value", "expected a cursor name");
        GdkWindow* gw = gtk_widget_get_window(w.window);
        if (!gw) return answer_error(Json("the window is not realised"));
        GdkCursorType t = cursor_type(**v);
        if (t == GDK_BLANK_CURSOR)
            return bad_args("set_cursor_icon", "value", "unknown cursor " + **v);
        // A new cursor is made for the window's own display. The window holds it after set_cursor,
        // so the local reference is dropped.
        GdkCursor* c = gdk_cursor_new_for_display(gdk_window_get_display(gw), t);
        gdk_window_set_cursor(gw, c);
        g_object_unref(c);
        return answer_value(Json());
    });
    add_flag(p, "set_cursor_visible", [](WindowEntry& w, bool on) {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        // An unrealised window is skipped silently, and the flag command still answers success.
        if (!gw) return;
        // Showing the cursor sets null, which falls back to the parent window's cursor; hiding
        // sets a blank one.
        GdkCursor* c =
            on ? nullptr : gdk_cursor_new_for_display(gdk_window_get_display(gw), GDK_BLANK_CURSOR);
        gdk_window_set_cursor(gw, c);
        if (c) g_object_unref(c);
    });
    add(p, "set_cursor_grab",
        [](WindowEntry&, const Json&) { return unsupported("set_cursor_grab"); });
    add(p, "set_ignore_cursor_events",
        [](WindowEntry&, const Json&) { return unsupported("set_ignore_cursor_events"); });
    add(p, "set_content_protected",
        [](WindowEntry&, const Json&) { return unsupported("set_content_protected"); });
    add(p, "start_dragging", [](WindowEntry& w, const Json&) {
        GdkDevice* dev = pointer();
        if (!dev) return answer_error(Json("no pointer device"));
        int x = 0, y = 0;
        gdk_device_get_position(dev, nullptr, &x, &y);
        // Button 1 and the pointer's current root position start a window-manager move, as if the
        // title bar were dragged from where the pointer is.
        gtk_window_begin_move_drag(gtk_of(w), 1, x, y, server_time(w));
        return answer_value(Json());
    });

    // Monitors.
    p.commands["available_monitors"] = [](Json, CallContext, Responder respond) {
        // Monitor commands need no target window, so they are registered directly.
        GdkDisplay* d = gdk_display_get_default();
        Json out = Json::array();
        // The count is re-read each pass, and every monitor index GDK reports at that moment is
        // listed.
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
            out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        respond(answer_value(out));
    };
    p.commands["primary_monitor"] = [](Json, CallContext, Responder respond) {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // With no primary monitor set, the first monitor stands in. With none at all, the answer
        // is null.
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        respond(answer_value(monitor_json(m)));
    };
    add(p, "current_monitor", [](WindowEntry& w, const Json&) {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        // Unrealised windows answer null instead of guessing a monitor.
        return answer_value(monitor_json(
            gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr));
    });
    p.commands["monitor_from_point"] = [](Json args, CallContext, Responder respond) {
        auto x = args.find("x"), y = args.find("y");
        // Both coordinates must be numbers. The error names only "x", though the message covers
        // both.
        if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number()) {
            respond(bad_args("monitor_from_point", "x", "expected numbers x and y"));
            return;
        }
        GdkDisplay* d = gdk_display_get_default();
        // x and y are physical; a monitor's geometry is logical.
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            int s = gdk_monitor_get_scale_factor(m);
            // Each monitor's own scale turns the physical point into logical pixels. For example,
            // x = 3000 on a scale-2 monitor at r.x = 0, width 1920, becomes 1500 and is inside.
            double px = x->get<double>() / s, py = y->get<double>() / s;
            // Left and top edges are inclusive, right and bottom exclusive, so a point on a shared
            // edge belongs to exactly one monitor. The first match wins; no match answers null.
            if (px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height) {
                respond(answer_value(monitor_json(m)));
                return;
            }
        }
        respond(answer_value(Json()));
    };

    // Closing: close asks like the title bar's button does; destroy does not ask.
    add(p, "close", [](WindowEntry& w, const Json&) {
        // gtk_window_close sends a delete event, so any handler that can refuse the close still
        // runs.
        gtk_window_close(gtk_of(w));
        return answer_value(Json());
    });
    add(p, "destroy", [](WindowEntry& w, const Json&) {
        // The extra reference keeps the widget alive until the dispatched task runs, even if the
        // entry lets go of it first. The task drops that reference after destroying.
        GtkWidget* win = GTK_WIDGET(g_object_ref(w.window));
        dispatch([win] {  // after the answer went out
            gtk_widget_destroy(win);
            g_object_unref(win);
        });
        return answer_value(Json());
    });
    return p;
}

// ---- web views: one per window, labelled like it ---------------------------------------------

Plugin webview_plugin() {
    Plugin p;
    p.name = "webview";

    p.commands["create_webview_window"] = [](Json args, CallContext ctx, Responder respond) {
        // A missing "options" becomes null and fails the object check below.
        Json o = args.value("options", Json());
        if (!o.is_object()) {
            respond(bad_args("create_webview_window", "options", "expected an object"));
            return;
        }
        auto label = opt_arg<std::string>(o, "label");
        // The outer check is a type error and the inner one an absent label; both give the same
        // message as an empty string.
        if (!label || !*label || (*label)->empty()) {
            respond(
                bad_args("create_webview_window", "options.label", "expected a non-empty string"));
            return;
        }
        for (char c : **label) {
            // Each byte is checked as unsigned to keep isalnum defined for non-ASCII bytes, which
            // are rejected. "main/settings:2" passes; "my window" fails at the space.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' &&
                c != '_') {
                respond(bad_args("create_webview_window", "options.label",
                                 "letters, digits and - / : _ only"));
                return;
            }
        }
        WindowSettings s;
        try {
            // Conversion through WindowSettings' JSON binding; a wrongly typed field throws and is
            // reported as a whole-options error.
            s = o.get<WindowSettings>();
        } catch (const nlohmann::json::exception&) {
            respond(bad_args("create_webview_window", "options", "a field has the wrong type"));
            return;
        }
        if (s.width < 1 || s.height < 1) {
            respond(
                bad_args("create_webview_window", "options", "width and height are at least 1"));
            return;
        }
        // The lookup uses the parsed settings' label. An entry with no live widget counts as
        // closed and is opened again.
        if (auto open = ctx.app->windows.find(s.label);
            open != ctx.app->windows.end() && open->second->window) {
            // Opening what is already open brings it forward as it is.
            WindowEntry& w = *open->second;
            // The existing window is shown, deiconified and raised. The new options are not
            // applied to it.
            gtk_widget_show(w.window);
            gtk_window_deiconify(gtk_of(w));
            gtk_window_present_with_time(gtk_of(w), server_time(w));
            respond(answer_value(Json()));
            return;
        }
        // open_window creates and registers the window. Its error message is passed on as the
        // answer.
        if (auto st = open_window(ctx.app, s); !st) {
            respond(answer_error(Json(st.error().message)));
            return;
        }
        // Optional x and y are passed unchanged to gtk_window_move once the window exists, through
        // the entry open_window just registered.
        if (o.contains("x") && o.contains("y") && o["x"].is_number() && o["y"].is_number())
            gtk_window_move(GTK_WINDOW(ctx.app->windows.at(s.label)->window), o["x"].get<int>(),
                            o["y"].get<int>());
        respond(answer_value(Json()));
    };
    p.commands["create_webview"] = [](Json, CallContext, Responder respond) {
        // Each window holds exactly one web view, so an extra one cannot be made.
        respond(answer_error(Json("a window holds one web view here; use create_webview_window")));
    };
    p.commands["get_all_webviews"] = [](Json, CallContext ctx, Responder respond) {
        Json out = Json::array();
        // Each window appears once, with the web view's label equal to its window's.
        for (const auto& label : window_labels(ctx.app))
            out.push_back({{"windowLabel", label}, {"label", label}});
        respond(answer_value(out));
    };
    add(p, "webview_close", [](WindowEntry& w, const Json&) {
        // Closing the web view destroys its whole window, in the same deferred way as window
        // destroy.
        GtkWidget* win = GTK_WIDGET(g_object_ref(w.window));
        dispatch([win] {  // after the answer went out
            gtk_widget_destroy(win);
            g_object_unref(win);
        });
        return answer_value(Json());
    });
    add(p, "webview_position", [](WindowEntry& w, const Json&) {
        int x = 0, y = 0, s = scale_of(w);
        // The view's top-left is translated into the window's coordinates, giving its offset
        // inside the window before scaling.
        gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.window, 0, 0, &x, &y);
        return answer_value(point_json(x * s, y * s));
    });
    add(p, "webview_size", [](WindowEntry& w, const Json&) {
        int s = scale_of(w);
        // The view's allocation is its logical size, multiplied by the window's scale like the
        // other sizes.
        return answer_value(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * s,
                                      gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * s));
    });
    add(p, "internal_toggle_devtools", [](WindowEntry&, const Json&) {
        // Always an error; the toggle is registered only so the page gets an answer.
        return answer_error(Json("the developer tools are not available in this build"));
    });
    return p;
}

}  // namespace host
