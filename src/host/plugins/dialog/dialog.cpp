/*
 * Shows GTK message and file chooser dialogs for the page and answers with the user's choice. Each
 * command checks its JSON arguments first and answers with an argument error before any dialog
 * appears. It then builds the dialog with the caller's window as parent and hands it to
 * show_modal, which answers once, from the response signal or, if none comes, when the dialog is
 * destroyed. Message commands answer true only for the affirmative button; open answers a path, an
 * array of paths or null, and save a path or null.
 */
#include "host/plugins/dialog/dialog.h"

#include "host/args.h"
#include "host/detail/state.h"

namespace host {
namespace {

// Nullptr when the calling window's label is not in the application's window table; the dialog
// then has no parent.
GtkWindow* parent_of(const CallContext& ctx) {
    auto it = ctx.app->windows.find(ctx.window);
    return it == ctx.app->windows.end() ? nullptr : GTK_WINDOW(it->second->window);
}

// Heap holder for the completion callback, owned by the signal connection and deleted by its
// destroy notify.
struct Pending {
    std::function<void(GtkDialog*, int)> done;
};

// Shows the dialog modal to its parent and calls done once with the response.
void show_modal(GtkWidget* dialog, GtkWindow* parent, std::function<void(GtkDialog*, int)> done) {
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* pending = new Pending{std::move(done)};
    // The response handler and the destroy notify share the Pending. The handler moves done out
    // and clears it before calling, so the notify, which runs when the connection ends, calls done
    // only if no response came. Either way done runs at most once.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            if (p->done) {
                auto fn = std::move(p->done);
                p->done = nullptr;
                fn(d, response);
            }
            // Destroying the dialog here ends the connection, which runs the destroy notify and
            // frees the Pending.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending,
        [](gpointer data, GClosure*) {
            auto* p = static_cast<Pending*>(data);
            // Destroyed without a response (its parent closed): answer as cancelled.
            if (p->done) p->done(nullptr, GTK_RESPONSE_DELETE_EVENT);
            delete p;
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

// Unknown kinds fall back to info; message_command rejects any other kind before calling this.
GtkMessageType kind_of(const std::string& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// message, ask and confirm: one text and one or two buttons.
PluginCommand message_command(const char* cmd, const char* yes_key, const char* yes_default,
                              const char* no_key, const char* no_default) {
    // cmd and the key and default pointers are captured by value as pointers, so their texts must
    // outlive the command, as the string literals in dialog_plugin do.
    return [=](Json args, CallContext ctx, Responder respond) {
        auto message = opt_arg<std::string>(args, "message");
        // An absent, null or mistyped message all give "expected a string".
        if (!message || !*message) return respond(bad_args(cmd, "message", "expected a string"));
        auto title = opt_arg<std::string>(args, "title");
        auto kind = opt_arg<std::string>(args, "kind");
        auto yes = opt_arg<std::string>(args, yes_key);
        // Without a no key, a default-constructed expected holds an empty optional, so the check
        // below passes and no second button is added.
        auto no = no_key ? opt_arg<std::string>(args, no_key)
                         : tl::expected<std::optional<std::string>, std::string>();
        if (!title) return respond(bad_args(cmd, "title", title.error()));
        if (!kind) return respond(bad_args(cmd, "kind", kind.error()));
        if (!yes) return respond(bad_args(cmd, yes_key, yes.error()));
        if (!no) return respond(bad_args(cmd, no_key, no.error()));
        std::string k = kind->value_or("info");
        if (k != "info" && k != "warning" && k != "error")
            return respond(bad_args(cmd, "kind", "expected info, warning or error"));
        GtkWindow* parent = parent_of(ctx);
        GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind_of(k),
                                              GTK_BUTTONS_NONE, "%s", message->value().c_str());
        // Without a title, the window is titled with the product name.
        gtk_window_set_title(GTK_WINDOW(d),
                             title->value_or(config(ctx.app).identity.product_name).c_str());
        // The negative button is added before the affirmative one, and the affirmative one is made
        // the default response.
        if (no_key)
            gtk_dialog_add_button(GTK_DIALOG(d), no->value_or(no_default).c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(d), yes->value_or(yes_default).c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
        show_modal(d, parent, [respond](GtkDialog*, int r) {
            // Any response other than Yes answers false, including No, closing the window or the
            // parent going away.
            respond(answer_value(Json(r == GTK_RESPONSE_YES)));
        });
    };
}

// Returns an argument-error answer for the caller to send. Filters added before the failing item
// stay on the chooser, which the caller then destroys.
tl::expected<void, Answer> add_filters(GtkFileChooser* chooser, const Json& options,
                                       const char* cmd) {
    auto f = options.find("filters");
    if (f == options.end() || f->is_null()) return {};
    if (!f->is_array())
        return tl::unexpected(bad_args(cmd, "filters", "expected a list of {name, extensions}"));
    for (const auto& item : *f) {
        if (!item.is_object() || !item.value("extensions", Json()).is_array())
            return tl::unexpected(
                bad_args(cmd, "filters", "expected a list of {name, extensions}"));
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, item.value("name", "").c_str());
        // Extensions map to glob patterns: "png" becomes "*.png" and "*" stays "*". Non-string
        // entries are skipped.
        for (const auto& e : item["extensions"]) {
            if (!e.is_string()) continue;
            std::string ext = e.get<std::string>();
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    return {};
}

void apply_default_path(GtkFileChooser* chooser, const Json& options, bool saving) {
    // A non-string or empty defaultPath leaves the chooser as it is.
    std::string def =
        options.value("defaultPath", Json("")).is_string() ? options.value("defaultPath", "") : "";
    if (def.empty()) return;
    // An existing folder becomes the current folder, whether opening or saving.
    if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else if (saving) {
        // For saving "/home/u/out.txt", the folder "/home/u" is used when it exists and "out.txt"
        // is proposed as the name, even if that file does not exist yet.
        gchar* dir = g_path_get_dirname(def.c_str());
        gchar* base = g_path_get_basename(def.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
    } else {
        // When opening, a path that is not a folder is handed to the chooser as the file to
        // select.
        gtk_file_chooser_set_filename(chooser, def.c_str());
    }
}

}  // namespace

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    p.commands["message"] = message_command("message", "okLabel", "OK", nullptr, nullptr);
    p.commands["ask"] = message_command("ask", "yesButtonLabel", "Yes", "noButtonLabel", "No");
    p.commands["confirm"] =
        message_command("confirm", "okButtonLabel", "OK", "cancelButtonLabel", "Cancel");
    p.commands["open"] = [](Json args, CallContext ctx, Responder respond) {
        // Options default to an empty object; a present options value that is not an object is
        // refused.
        const Json o = args.value("options", Json::object());
        if (!o.is_object()) return respond(bad_args("open", "options", "expected an object"));
        bool directory = o.value("directory", false);
        bool multiple = o.value("multiple", false);
        std::string title = o.value("title", Json("")).is_string() ? o.value("title", "") : "";
        GtkWindow* parent = parent_of(ctx);
        GtkWidget* d = gtk_file_chooser_dialog_new(
            title.c_str(), parent,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        // The chooser lets the user create folders unless canCreateDirectories is false.
        gtk_file_chooser_set_create_folders(chooser, o.value("canCreateDirectories", true));
        // On a filter error the dialog is destroyed here, since it was never shown and show_modal
        // never took it.
        if (auto st = add_filters(chooser, o, "open"); !st) {
            gtk_widget_destroy(d);
            return respond(st.error());
        }
        apply_default_path(chooser, o, false);
        show_modal(d, parent, [respond, multiple](GtkDialog* dlg, int r) {
            // A null dialog means it was destroyed without a response. That, and any response but
            // Open, answers null.
            if (!dlg || r != GTK_RESPONSE_ACCEPT) return respond(answer_value(Json()));
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
            Json out = Json::array();
            // Each name is copied into the JSON array and then freed, and the list itself is freed
            // after the loop.
            for (GSList* i = files; i; i = i->next) {
                out.push_back(static_cast<char*>(i->data));
                g_free(i->data);
            }
            g_slist_free(files);
            if (multiple) return respond(answer_value(out));
            // Without multiple, the first path is answered, or null if the chooser gave none.
            respond(answer_value(out.empty() ? Json() : out[0]));
        });
    };
    p.commands["save"] = [](Json args, CallContext ctx, Responder respond) {
        const Json o = args.value("options", Json::object());
        if (!o.is_object()) return respond(bad_args("save", "options", "expected an object"));
        std::string title = o.value("title", Json("")).is_string() ? o.value("title", "") : "";
        GtkWindow* parent = parent_of(ctx);
        GtkWidget* d = gtk_file_chooser_dialog_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
            "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        // GTK asks before overwriting an existing file, so the answer comes only after that
        // confirmation.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_create_folders(chooser, o.value("canCreateDirectories", true));
        if (auto st = add_filters(chooser, o, "save"); !st) {
            gtk_widget_destroy(d);
            return respond(st.error());
        }
        apply_default_path(chooser, o, true);
        show_modal(d, parent, [respond](GtkDialog* dlg, int r) {
            // Cancelling, closing or destruction answer null.
            if (!dlg || r != GTK_RESPONSE_ACCEPT) return respond(answer_value(Json()));
            gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
            Json out = file ? Json(file) : Json();
            g_free(file);
            respond(answer_value(out));
        });
    };
    return p;
}

}  // namespace host
