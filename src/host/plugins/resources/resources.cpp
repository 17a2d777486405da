/*
 * Implements the "resources" plugin, whose "close" command removes a resource id from the app's
 * table.
 */
#include "host/plugins/resources/resources.h"

#include "host/resources.h"

namespace host {

Plugin resources_plugin() {
    Plugin p;
    p.name = "resources";
    p.commands["close"] = [](Json args, CallContext ctx, Responder respond) {
        auto rid = resource_arg(args, "rid", "close");
        if (!rid) return respond(answer_failure(rid.error()));
        // An id that close_resource does not accept, such as an unknown one, is answered as an
        // error naming it.
        if (!close_resource(ctx.app, *rid))
            return respond(answer_error(Json(invalid_resource(*rid))));
        respond(answer_value(Json(nullptr)));
    };
    return p;
}

}  // namespace host
