#include "host/plugins/app/app.h"

namespace host {

Plugin app_plugin() {
    Plugin p;
    p.name = "app";
    p.commands["identifier"] = [](Json, CallContext ctx, Responder respond) {
        respond(answer_value(Json(config(ctx.app).identity.identifier)));
    };
    p.commands["name"] = [](Json, CallContext ctx, Responder respond) {
        respond(answer_value(Json(config(ctx.app).identity.product_name)));
    };
    p.commands["version"] = [](Json, CallContext ctx, Responder respond) {
        respond(answer_value(Json(config(ctx.app).identity.version)));
    };
    p.commands["host_version"] = [](Json, CallContext, Responder respond) {
        respond(answer_value(Json(std::string(HOST_VERSION))));
    };
    return p;
}

}  // namespace host
