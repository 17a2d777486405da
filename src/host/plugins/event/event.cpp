/*
 * Lets pages subscribe to named events and send them. Subscriptions live in the calling window's
 * listener table, keyed by event name and holding handler ids chosen by the page. listen adds an
 * id and unlisten removes it. emit and emit_to pass the payload, null when absent, to the host's
 * emit functions for all windows or one target.
 */
#include "host/plugins/event/event.h"

#include "host/args.h"
#include "host/detail/state.h"

namespace host {
namespace {

// The target of emit_to: a window label, or an object with a "label".
std::optional<std::string> target_label(const Json& args) {
    // Accepts "main" or {"label": "main"}. Anything else, or no target at all, gives nothing, and
    // emit_to then answers with a missing-argument error.
    auto t = args.find("target");
    if (t == args.end()) return std::nullopt;
    if (t->is_string()) return t->get<std::string>();
    if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
        return (*t)["label"].get<std::string>();
    return std::nullopt;
}

// Fills out and returns true only when the member is a string; otherwise out is left unchanged.
bool text_arg(const Json& args, const char* key, std::string& out) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Plugin event_plugin() {
    Plugin p;
    p.name = "event";
    p.commands["listen"] = [](Json args, CallContext ctx, Responder respond) {
        std::string event;
        if (!text_arg(args, "event", event)) return respond(missing_arg("listen", "event"));
        auto h = args.find("handler");
        // The handler must be a non-negative integer; a negative number, a fraction or a text is
        // reported as missing.
        if (h == args.end() || !h->is_number_unsigned())
            return respond(missing_arg("listen", "handler"));
        uint64_t id = h->get<uint64_t>();
        // A page listens in its own window; emit and emit_to choose whom to reach.
        auto w = ctx.app->windows.find(ctx.window);
        if (w == ctx.app->windows.end()) return respond(answer_error(Json("no such window")));
        w->second->listeners[event].insert(id);
        // Answers with the same id, which the page later passes as eventId to unlisten.
        respond(answer_value(Json(id)));
    };
    p.commands["unlisten"] = [](Json args, CallContext ctx, Responder respond) {
        std::string event;
        if (!text_arg(args, "event", event)) return respond(missing_arg("unlisten", "event"));
        auto h = args.find("eventId");
        if (h == args.end() || !h->is_number_unsigned())
            return respond(missing_arg("unlisten", "eventId"));
        if (auto w = ctx.app->windows.find(ctx.window); w != ctx.app->windows.end()) {
            auto& ls = w->second->listeners;
            if (auto l = ls.find(event); l != ls.end()) {
                l->second.erase(h->get<uint64_t>());
                // An event with no ids left is dropped from the table.
                if (l->second.empty()) ls.erase(l);
            }
        }
        // Answers null even when the window, event or id was not registered.
        respond(answer_value(Json(nullptr)));
    };
    p.commands["emit"] = [](Json args, CallContext ctx, Responder respond) {
        std::string event;
        if (!text_arg(args, "event", event)) return respond(missing_arg("emit", "event"));
        emit(ctx.app, event, args.value("payload", Json(nullptr)));
        respond(answer_value(Json(nullptr)));
    };
    p.commands["emit_to"] = [](Json args, CallContext ctx, Responder respond) {
        std::string event;
        if (!text_arg(args, "event", event)) return respond(missing_arg("emit_to", "event"));
        auto label = target_label(args);
        if (!label) return respond(missing_arg("emit_to", "target"));
        emit_to(ctx.app, *label, event, args.value("payload", Json(nullptr)));
        respond(answer_value(Json(nullptr)));
    };
    return p;
}

}  // namespace host
