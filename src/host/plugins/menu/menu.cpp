/*
 * Builds GTK popup menus for the page out of MenuNode trees, each node held as a resource of the
 * calling window. make_node creates a node's widgets from an options object. add_children and
 * item_from call each other to insert children given either by resource id or inline; inline
 * items, with their own nested items, are made and registered on the way. Every node keeps its
 * children and their resource ids in two vectors at matching indexes, and node_command resolves
 * the rid argument to the node for the commands that work on one. Activating a plain or check item
 * emits "menu-event" with its id unless the node is muted, and menu_widget hands a node's GtkMenu
 * to other code.
 */
#include "host/plugins/menu/menu.h"

#include <memory>
#include <string>
#include <vector>

#include "host/args.h"
#include "host/detail/state.h"

namespace host {
namespace {

// A node owns one reference to each of its widgets, taken with g_object_ref_sink in make_node and
// dropped in the destructor. The children vector holds child nodes by shared_ptr, so a child lives
// at least as long as a parent that holds it.
struct MenuNode {
    std::weak_ptr<AppState> app;
    std::string id;
    std::string kind;           // Menu, Submenu, MenuItem, Check, Separator
    GtkWidget* item = nullptr;  // every kind but Menu
    GtkWidget* menu = nullptr;  // Menu and Submenu
    std::vector<std::shared_ptr<MenuNode>> children;
    // child_rids[i] is the resource id of children[i]; every insert and erase touches both vectors
    // at the same index.
    std::vector<ResourceId> child_rids;
    bool muted = false;  // set while the host itself flips a check item
    ~MenuNode() {
        // A tray may still show the GTK menu after the page let go of it.
        if (item) g_signal_handlers_disconnect_by_data(item, this);
        if (item) g_object_unref(item);
        if (menu) g_object_unref(menu);
    }
};

// Source of generated ids "m1", "m2", and so on; it only counts up.
uint64_t g_next_id = 1;  // main thread

bool has_menu(const MenuNode& n) {
    return n.menu != nullptr;
}

void on_activate(GtkMenuItem*, gpointer data) {
    auto* n = static_cast<MenuNode*>(data);
    // A muted node swallows the activation, so the host's own change to a check item sends no
    // event.
    if (n->muted) return;
    if (App app = n->app.lock()) emit(app, "menu-event", Json(n->id));
}

tl::expected<std::shared_ptr<MenuNode>, std::string> make_node(const App& app,
                                                               const std::string& kind,
                                                               const Json& o) {
    // Null options are allowed and read as an empty object; any other non-object is refused.
    if (!o.is_object() && !o.is_null())
        return tl::unexpected(std::string("options: expected an object"));
    auto n = std::make_shared<MenuNode>();
    n->app = app;
    n->kind = kind;
    Json opts = o.is_object() ? o : Json::object();
    // An id that is missing or not a string is replaced by a generated one, e.g. "m7" while the
    // counter stands at 7. Ids given by the page are not checked for duplicates.
    n->id = opts.contains("id") && opts["id"].is_string() ? opts["id"].get<std::string>()
                                                          : "m" + std::to_string(g_next_id++);
    std::string text =
        opts.contains("text") && opts["text"].is_string() ? opts["text"].get<std::string>() : "";
    // Only an explicit false disables the item; a missing or non-boolean "enabled" leaves it
    // enabled.
    bool enabled =
        !opts.contains("enabled") || !opts["enabled"].is_boolean() || opts["enabled"].get<bool>();
    if (kind == "Menu") {
        // g_object_ref_sink turns the new widget's floating reference into one this node owns, so
        // the widget survives being removed from a menu shell.
        n->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    } else if (kind == "Submenu") {
        n->item = GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_mnemonic(text.c_str())));
        n->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        // A submenu is an item widget with its own menu attached; items added to the node go into
        // that menu.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(n->item), n->menu);
    } else if (kind == "MenuItem") {
        n->item = GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_mnemonic(text.c_str())));
    } else if (kind == "Check") {
        n->item =
            GTK_WIDGET(g_object_ref_sink(gtk_check_menu_item_new_with_mnemonic(text.c_str())));
        bool checked =
            opts.contains("checked") && opts["checked"].is_boolean() && opts["checked"].get<bool>();
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n->item), checked);
    } else if (kind == "Separator" || kind == "Predefined") {
        // Of the predefined items only the separator means something outside a menu bar.
        if (kind == "Predefined" && !(opts.contains("item") && opts["item"] == "Separator"))
            return tl::unexpected(
                std::string("of the predefined items only Separator is supported here"));
        // A predefined separator is stored as a plain Separator, so later commands see only that
        // kind.
        n->kind = "Separator";
        n->item = GTK_WIDGET(g_object_ref_sink(gtk_separator_menu_item_new()));
    } else {
        return tl::unexpected("unknown kind " + kind);
    }
    if (n->item) {
        gtk_widget_set_sensitive(n->item, enabled);
        gtk_widget_show(n->item);
        // Only plain and check items report activation; submenu headers and separators emit
        // nothing.
        if (n->kind == "MenuItem" || n->kind == "Check")
            g_signal_connect(n->item, "activate", G_CALLBACK(on_activate), n.get());
    }
    return n;
}

// An item reference: a rid, [rid, kind], or {rid}.
std::optional<ResourceId> rid_of(const Json& v) {
    // The three accepted forms are 5, [5, "MenuItem"] and {"rid": 5}. Only an unsigned number
    // counts as a rid.
    if (v.is_number_unsigned()) return v.get<ResourceId>();
    if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) return v[0].get<ResourceId>();
    if (v.is_object() && v.contains("rid") && v["rid"].is_number_unsigned())
        return v["rid"].get<ResourceId>();
    return std::nullopt;
}

std::string kind_of(const Json& o) {
    // The kind follows the first key found in this order: {"text": "Open", "checked": true}
    // becomes Check, while an object holding both "items" and "checked" becomes Submenu.
    if (o.contains("item")) return "Predefined";
    if (o.contains("items")) return "Submenu";
    if (o.contains("checked")) return "Check";
    return "MenuItem";
}

// Items given inline by their options: made, registered and returned.
tl::expected<std::pair<std::shared_ptr<MenuNode>, ResourceId>, std::string> item_from(
    const App& app, const std::string& window, const Json& v);

tl::expected<void, std::string> add_children(const App& app, const std::string& window,
                                             MenuNode& parent, const Json& items,
                                             std::optional<size_t> at) {
    if (!has_menu(parent))
        return tl::unexpected(std::string("only a menu or a submenu holds items"));
    // An array is a list of items, except a pair of a number and a string, which is one [rid,
    // kind] reference and gets wrapped. So [5, "MenuItem"] is one item and [5, 6] is two; a lone
    // rid or object is wrapped as well.
    Json list =
        items.is_array() && !(items.size() == 2 && items[0].is_number() && items[1].is_string())
            ? items
            : Json::array({items});
    // A position past the end appends: with 3 children, at = 10 inserts at 3. Without a position,
    // the new items also go at the end.
    size_t pos = at ? std::min(*at, parent.children.size()) : parent.children.size();
    for (const auto& v : list) {
        auto made = item_from(app, window, v);
        // An error stops the loop, and the items inserted before it stay in the menu.
        if (!made) return tl::unexpected(made.error());
        auto [child, rid] = *made;
        // A Menu node has no item widget, so it can never sit inside another menu.
        if (!child->item)
            return tl::unexpected(std::string("a menu cannot be an item; use a submenu"));
        // A widget that already has a parent is refused, so each node sits in at most one menu at
        // a time.
        if (gtk_widget_get_parent(child->item))
            return tl::unexpected(std::string("the item is in a menu already"));
        // The GTK shell and both vectors get the same index, and ++pos keeps several new items in
        // the order they were given.
        gtk_menu_shell_insert(GTK_MENU_SHELL(parent.menu), child->item, static_cast<int>(pos));
        parent.children.insert(parent.children.begin() + static_cast<long>(pos), child);
        parent.child_rids.insert(parent.child_rids.begin() + static_cast<long>(pos), rid);
        ++pos;
    }
    return {};
}

tl::expected<std::pair<std::shared_ptr<MenuNode>, ResourceId>, std::string> item_from(
    const App& app, const std::string& window, const Json& v) {
    // An item given by id is the registered node itself, looked up and not made anew.
    if (auto rid = rid_of(v)) {
        auto n = find_resource<MenuNode>(app, *rid);
        if (!n) return tl::unexpected("no menu item with the id " + std::to_string(*rid));
        return std::pair{n, *rid};
    }
    if (!v.is_object())
        return tl::unexpected(std::string("an item is a resource id or an object of options"));
    auto n = make_node(app, kind_of(v), v);
    if (!n) return tl::unexpected(n.error());
    // Nested items are inserted before the node is registered, so a submenu is complete when its
    // rid is handed out.
    if (v.contains("items")) {
        if (auto st = add_children(app, window, **n, v["items"], std::nullopt); !st)
            return tl::unexpected(st.error());
    }
    ResourceId rid = add_resource(app, window, *n);
    return std::pair{*n, rid};
}

Json item_json(const MenuNode& n, ResourceId rid) {
    // The first element is the rid, so rid_of accepts this array back as an item reference.
    return Json::array({rid, n.kind, n.id});
}

using NodeFn = std::function<Answer(const App&, const std::string&, MenuNode&, const Json&)>;

std::string no_menu(ResourceId rid) {
    return "no menu or menu item with the id " + std::to_string(rid);
}

PluginCommand node_command(const char* name, NodeFn fn) {
    // resource_command resolves the rid argument to a MenuNode and answers with no_menu's message
    // when none is found.
    return resource_command<MenuNode>(
        name,
        [fn = std::move(fn)](std::shared_ptr<MenuNode> n, ResourceId, Json args, CallContext ctx,
                             Responder respond) { respond(fn(ctx.app, ctx.window, *n, args)); },
        no_menu);
}

Answer unsupported(const std::string& what) {
    return answer_error(Json(what + " is not supported on this desktop (X11/GTK)"));
}

}  // namespace

// Returns the node's own pointer with no reference added, valid only while the node lives; it is
// null for a node without a menu or an unknown rid.
GtkWidget* menu_widget(const App& app, ResourceId rid) {
    auto n = find_resource<MenuNode>(app, rid);
    return n ? n->menu : nullptr;
}

Plugin menu_plugin() {
    Plugin p;
    p.name = "menu";
    p.commands["new"] = [](Json args, CallContext ctx, Responder respond) {
        // Without "kind" a Menu is made, and without "options" the null options read as empty.
        std::string kind = args.value("kind", std::string("Menu"));
        Json options = args.value("options", Json());
        auto n = make_node(ctx.app, kind, options);
        if (!n) {
            // Every make_node failure is reported against "kind", including one caused by bad
            // options.
            respond(bad_args("new", "kind", n.error()));
            return;
        }
        if (options.is_object() && options.contains("items")) {
            if (auto st = add_children(ctx.app, ctx.window, **n, options["items"], std::nullopt);
                !st) {
                respond(bad_args("new", "options.items", st.error()));
                return;
            }
        }
        ResourceId rid = add_resource(ctx.app, ctx.window, *n);
        // The answer is [rid, id] so the page learns any generated id.
        respond(answer_value(Json::array({rid, (*n)->id})));
    };
    auto inserter = [](const char* name, int where) {
        return node_command(name, [name, where](const App& app, const std::string& window,
                                                MenuNode& n, const Json& args) {
            std::optional<size_t> at;
            // where 0 prepends at index 0, 1 leaves at empty so add_children appends, and 2 takes
            // the required "position".
            if (where == 0) at = 0;
            if (where == 2) {
                auto pos = opt_arg<uint64_t>(args, "position");
                if (!pos || !*pos)
                    return bad_args(name, "position", "expected an unsigned integer");
                at = **pos;
            }
            // Missing "items" becomes null, which is wrapped as one item and then refused by
            // item_from as neither a rid nor an object.
            if (auto st = add_children(app, window, n, args.value("items", Json()), at); !st)
                return bad_args(name, "items", st.error());
            return answer_value(Json());
        });
    };
    p.commands["prepend"] = inserter("prepend", 0);
    p.commands["append"] = inserter("append", 1);
    p.commands["insert"] = inserter("insert", 2);
    auto remove_at = [](MenuNode& n, size_t i) {
        // gtk_container_remove drops the shell's reference only; the node still owns its widget,
        // which is left without a parent and can be inserted again elsewhere.
        gtk_container_remove(GTK_CONTAINER(n.menu), n.children[i]->item);
        n.children.erase(n.children.begin() + static_cast<long>(i));
        n.child_rids.erase(n.child_rids.begin() + static_cast<long>(i));
    };
    p.commands["remove"] = node_command(
        "remove", [remove_at](const App&, const std::string&, MenuNode& n, const Json& args) {
            // The item is given in any form rid_of accepts; only direct children are searched, and
            // the first match is removed.
            auto rid = rid_of(args.value("item", Json()));
            if (!rid) return bad_args("remove", "item", "expected an item's resource id");
            for (size_t i = 0; i < n.child_rids.size(); ++i) {
                if (n.child_rids[i] == *rid) {
                    remove_at(n, i);
                    return answer_value(Json());
                }
            }
            return answer_error(Json("the item is not in this menu"));
        });
    p.commands["remove_at"] = node_command(
        "remove_at", [remove_at](const App&, const std::string&, MenuNode& n, const Json& args) {
            auto pos = opt_arg<uint64_t>(args, "position");
            if (!pos || !*pos)
                return bad_args("remove_at", "position", "expected an unsigned integer");
            // A position past the end answers null instead of an error.
            if (**pos >= n.children.size()) return answer_value(Json());
            // The item's JSON is built first, because remove_at erases the entries it reads.
            Json removed = item_json(*n.children[**pos], n.child_rids[**pos]);
            remove_at(n, **pos);
            return answer_value(removed);
        });
    p.commands["items"] =
        node_command("items", [](const App&, const std::string&, MenuNode& n, const Json&) {
            Json out = Json::array();
            for (size_t i = 0; i < n.children.size(); ++i)
                out.push_back(item_json(*n.children[i], n.child_rids[i]));
            return answer_value(out);
        });
    p.commands["get"] =
        node_command("get", [](const App&, const std::string&, MenuNode& n, const Json& args) {
            std::string id = args.value("id", std::string());
            // Only direct children are searched by id; null answers when none matches.
            for (size_t i = 0; i < n.children.size(); ++i)
                if (n.children[i]->id == id)
                    return answer_value(item_json(*n.children[i], n.child_rids[i]));
            return answer_value(Json());
        });
    p.commands["text"] =
        node_command("text", [](const App&, const std::string&, MenuNode& n, const Json&) {
            // A Menu node has no item widget and a separator has no label, so neither has text.
            if (!n.item || n.kind == "Separator")
                return answer_error(Json("this menu entry has no text"));
            const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(n.item));
            return answer_value(Json(t ? t : ""));
        });
    p.commands["set_text"] =
        node_command("set_text", [](const App&, const std::string&, MenuNode& n, const Json& args) {
            auto t = opt_arg<std::string>(args, "text");
            if (!t || !*t) return bad_args("set_text", "text", "expected a string");
            if (!n.item || n.kind == "Separator")
                return answer_error(Json("this menu entry has no text"));
            gtk_menu_item_set_label(GTK_MENU_ITEM(n.item), (*t)->c_str());
            return answer_value(Json());
        });
    p.commands["is_enabled"] =
        node_command("is_enabled", [](const App&, const std::string&, MenuNode& n, const Json&) {
            // A Menu node, which has no item widget, always reports itself enabled.
            return answer_value(
                Json(n.item ? static_cast<bool>(gtk_widget_get_sensitive(n.item)) : true));
        });
    p.commands["set_enabled"] = node_command(
        "set_enabled", [](const App&, const std::string&, MenuNode& n, const Json& args) {
            auto v = opt_arg<bool>(args, "enabled");
            if (!v || !*v) return bad_args("set_enabled", "enabled", "expected a boolean");
            // On a Menu node the value is accepted but changes nothing.
            if (n.item) gtk_widget_set_sensitive(n.item, **v);
            return answer_value(Json());
        });
    p.commands["is_checked"] =
        node_command("is_checked", [](const App&, const std::string&, MenuNode& n, const Json&) {
            if (n.kind != "Check") return answer_error(Json("only a check item is checked"));
            return answer_value(Json(
                static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n.item)))));
        });
    p.commands["set_checked"] = node_command(
        "set_checked", [](const App&, const std::string&, MenuNode& n, const Json& args) {
            auto v = opt_arg<bool>(args, "checked");
            if (!v || !*v) return bad_args("set_checked", "checked", "expected a boolean");
            if (n.kind != "Check") return answer_error(Json("only a check item is checked"));
            n.muted = true;  // the page's own change is no choice of the user's
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n.item), **v);
            // Cleared right after the change, so the user's own clicks are reported again.
            n.muted = false;
            return answer_value(Json());
        });
    p.commands["popup"] =
        node_command("popup", [](const App&, const std::string&, MenuNode& n, const Json&) {
            if (!n.menu) return answer_error(Json("only a menu pops up"));
            // The menu opens at the pointer with no triggering event passed.
            gtk_menu_popup_at_pointer(GTK_MENU(n.menu), nullptr);
            return answer_value(Json());
        });
    // A window's menu bar would change the size of the page's area; not offered here.
    p.commands["set_as_app_menu"] = [](Json, CallContext, Responder respond) {
        respond(unsupported("set_as_app_menu"));
    };
    p.commands["set_as_window_menu"] = [](Json, CallContext, Responder respond) {
        respond(unsupported("set_as_window_menu"));
    };
    p.commands["create_default"] = [](Json, CallContext, Responder respond) {
        respond(unsupported("create_default"));
    };
    p.commands["set_accelerator"] = [](Json, CallContext, Responder respond) {
        respond(unsupported("set_accelerator"));
    };
    p.commands["set_icon"] = [](Json, CallContext, Responder respond) {
        respond(unsupported("set_icon"));
    };
    // The application menus of another desktop: nothing to do here.
    p.commands["set_as_help_menu_for_nsapp"] = [](Json, CallContext, Responder respond) {
        // Answers success with null, so a page that makes this call carries on unhindered.
        respond(answer_value(Json()));
    };
    p.commands["set_as_windows_menu_for_nsapp"] = [](Json, CallContext, Responder respond) {
        respond(answer_value(Json()));
    };
    return p;
}

}  // namespace host
