/*
 * Gives the page tray icons addressed by resource ids. Each id maps to a TrayRef that holds only
 * the icon's string id, and every command looks the live icon up again by that id. After
 * remove_by_id, commands through old ids answer an error instead of reaching the icon. new_icon
 * builds settings from the options object, creates the icon, and then applies menu, tooltip, title
 * and left-click behaviour. The setters share tray_command, and the boolean ones also share
 * flag_command.
 */
#include "host/plugins/tray/tray.h"

#include "host/args.h"
#include "host/detail/tray_icon.h"
#include "host/plugins/image/image.h"
#include "host/plugins/menu/menu.h"
#include "host/resources.h"

namespace host {
namespace {

// What the page holds of an icon: its id, so that a removed icon is simply not found.
struct TrayRef {
    std::string id;
};

// Accepts either a bare image resource id or an object with a numeric rid, then copies the image's
// pixels and size into an Icon.
tl::expected<Icon, std::string> icon_arg(const App& app, const Json& v) {
    ResourceId rid = 0;
    if (v.is_number_unsigned())
        rid = v.get<ResourceId>();
    else if (v.is_object() && v.contains("rid") && v["rid"].is_number_unsigned())
        rid = v["rid"].get<ResourceId>();
    else
        return tl::unexpected(std::string("expected an image's resource id"));
    auto img = find_resource<Image>(app, rid);
    if (!img) return tl::unexpected("no image with the id " + std::to_string(rid));
    return Icon{img->rgba, static_cast<int>(img->width), static_cast<int>(img->height)};
}

// Null means no menu. Otherwise it takes a bare menu id, or an array whose first element is the
// id, as in [5, ...].
tl::expected<GtkWidget*, std::string> menu_arg(const App& app, const Json& v) {
    if (v.is_null()) return nullptr;
    ResourceId rid = 0;
    if (v.is_number_unsigned())
        rid = v.get<ResourceId>();
    else if (v.is_array() && !v.empty() && v[0].is_number_unsigned())
        rid = v[0].get<ResourceId>();
    else
        return tl::unexpected(std::string("expected a menu's resource id"));
    GtkWidget* m = menu_widget(app, rid);
    if (!m) return tl::unexpected("no menu with the id " + std::to_string(rid));
    return m;
}

std::string no_tray_icon(ResourceId rid) {
    return "no tray icon with the id " + std::to_string(rid);
}

using TrayFn = std::function<Answer(const App&, TrayIcon&, const Json&)>;

// resource_command resolves the TrayRef behind the page's id. tray_command then answers
// no_tray_icon if the icon with that string id no longer exists.
PluginCommand tray_command(const char* name, TrayFn fn) {
    return resource_command<TrayRef>(
        name,
        [fn = std::move(fn)](std::shared_ptr<TrayRef> ref, ResourceId rid, Json args,
                             CallContext ctx, Responder respond) {
            auto t = tray_icon_by_id(ctx.app, ref->id);
            if (!t) return respond(answer_error(Json(no_tray_icon(rid))));
            respond(fn(ctx.app, *t, args));
        },
        no_tray_icon);
}

// The key is required: a missing value and a wrong type both answer "expected a boolean".
PluginCommand flag_command(const char* name, const char* key, void (*set)(TrayIcon&, bool)) {
    return tray_command(name, [name, key, set](const App&, TrayIcon& t, const Json& args) {
        auto v = opt_arg<bool>(args, key);
        if (!v || !*v) return bad_args(name, key, "expected a boolean");
        set(t, **v);
        return answer_value(Json());
    });
}

void new_icon(Json args, CallContext ctx, Responder respond) {
    Json o = args.value("options", Json::object());
    if (!o.is_object()) return respond(bad_args("new", "options", "expected an object"));
    TrayIconSettings s;
    // A missing, non-string or empty id gets a generated one ("tray-1", "tray-2" and so on),
    // counted across the whole process.
    s.id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : "";
    if (s.id.empty()) {
        static uint64_t next = 1;
        s.id = "tray-" + std::to_string(next++);
    }
    // A missing or null icon falls back to the configured default window icon.
    if (!o.contains("icon") || o["icon"].is_null()) {
        s.icon = config(ctx.app).default_window_icon;
    } else if (auto icon = icon_arg(ctx.app, o["icon"]); icon) {
        s.icon = std::move(*icon);
    } else {
        return respond(bad_args("new", "options.icon", icon.error()));
    }
    GtkWidget* menu = nullptr;
    if (o.contains("menu")) {
        auto m = menu_arg(ctx.app, o["menu"]);
        if (!m) return respond(bad_args("new", "options.menu", m.error()));
        menu = *m;
    }
    // The icon is created first because the menu, tooltip and title steps all work on the live
    // TrayIcon found by its id.
    if (auto st = create_tray_icon(ctx.app, s); !st)
        return respond(answer_error(Json(st.error().message)));
    auto t = tray_icon_by_id(ctx.app, s.id);
    set_tray_menu(*t, menu);
    if (o.contains("tooltip") && o["tooltip"].is_string())
        set_tray_tooltip(*t, o["tooltip"].get<std::string>());
    if (o.contains("title") && o["title"].is_string()) t->title = o["title"].get<std::string>();
    if (o.contains("showMenuOnLeftClick") && o["showMenuOnLeftClick"].is_boolean())
        t->menu_on_left = o["showMenuOnLeftClick"].get<bool>();
    // The answer is [rid, id], so the page can later address the icon either way.
    ResourceId rid = add_resource(ctx.app, ctx.window, std::make_shared<TrayRef>(TrayRef{s.id}));
    respond(answer_value(Json::array({rid, s.id})));
}

}  // namespace

Plugin tray_plugin() {
    Plugin p;
    p.name = "tray";
    p.commands["new"] = new_icon;
    p.commands["get_by_id"] = [](Json args, CallContext ctx, Responder respond) {
        auto id = opt_arg<std::string>(args, "id");
        if (!id || !*id) return respond(bad_args("get_by_id", "id", "expected a string"));
        // An unknown id answers null. Each successful call adds a new resource, so two calls for
        // one icon give two different ids.
        if (!tray_icon_by_id(ctx.app, **id)) return respond(answer_value(Json()));
        respond(answer_value(
            Json(add_resource(ctx.app, ctx.window, std::make_shared<TrayRef>(TrayRef{**id})))));
    };
    p.commands["remove_by_id"] = [](Json args, CallContext ctx, Responder respond) {
        auto id = opt_arg<std::string>(args, "id");
        if (!id || !*id) return respond(bad_args("remove_by_id", "id", "expected a string"));
        // Removing an unknown id still answers success.
        if (auto t = tray_icon_by_id(ctx.app, **id)) remove_tray_icon(ctx.app, t);
        respond(answer_value(Json()));
    };
    p.commands["set_icon"] =
        tray_command("set_icon", [](const App& app, TrayIcon& t, const Json& args) {
            // A missing or null icon resets the icon to the configured default.
            Icon icon = config(app).default_window_icon;
            if (args.contains("icon") && !args["icon"].is_null()) {
                auto i = icon_arg(app, args["icon"]);
                if (!i) return bad_args("set_icon", "icon", i.error());
                icon = std::move(*i);
            }
            GdkPixbuf* pb = pixbuf_of(icon);
            // When pixbuf_of gives no pixbuf, the command answers an invalid-image error instead
            // of setting the icon.
            if (!pb) return bad_args("set_icon", "icon", "not a valid image");
            set_tray_pixbuf(t, pb);
            return answer_value(Json());
        });
    p.commands["set_menu"] =
        tray_command("set_menu", [](const App& app, TrayIcon& t, const Json& args) {
            // A missing menu is read as null, which detaches the current menu.
            auto m = menu_arg(app, args.value("menu", Json()));
            if (!m) return bad_args("set_menu", "menu", m.error());
            set_tray_menu(t, *m);
            return answer_value(Json());
        });
    p.commands["set_tooltip"] =
        tray_command("set_tooltip", [](const App&, TrayIcon& t, const Json& args) {
            auto v = opt_arg<std::string>(args, "tooltip");
            if (!v) return bad_args("set_tooltip", "tooltip", v.error());
            // When no tooltip string is given, nullopt clears the tooltip.
            set_tray_tooltip(t, *v ? std::optional(**v) : std::nullopt);
            return answer_value(Json());
        });
    p.commands["set_title"] =
        tray_command("set_title", [](const App&, TrayIcon& t, const Json& args) {
            auto v = opt_arg<std::string>(args, "title");
            if (!v) return bad_args("set_title", "title", v.error());
            // When no title string is given, the title becomes empty.
            t.title = *v ? **v : "";
            return answer_value(Json());
        });
    p.commands["set_visible"] = flag_command("set_visible", "visible", set_tray_visible);
    p.commands["set_show_menu_on_left_click"] = flag_command(
        "set_show_menu_on_left_click", "onLeft", [](TrayIcon& t, bool on) { t.menu_on_left = on; });
    // Template icons and a folder for icon files belong to other desktops; nothing to do here.
    p.commands["set_icon_as_template"] =
        tray_command("set_icon_as_template",
                     [](const App&, TrayIcon&, const Json&) { return answer_value(Json()); });
    // Answers null without looking up any resource or changing anything.
    p.commands["set_temp_dir_path"] = [](Json, CallContext, Responder respond) {
        respond(answer_value(Json()));
    };
    return p;
}

}  // namespace host
