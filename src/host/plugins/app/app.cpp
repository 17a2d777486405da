/*
 * Answers the page's queries for the application's product name, version and identifier from its
 * configuration. It also reports the WebKitGTK runtime version as "webkit2gtk major.minor.micro".
 */
#include "host/plugins/app/app.h"

#include <webkit2/webkit2.h>

#include <string>

namespace host {

Plugin app_plugin() {
    Plugin p;
    p.name = "app";
    // A member pointer picks the identity field, so the three identity commands share one handler
    // that reads the configuration at each call.
    auto answer_with = [](std::string Identity::*field) {
        return [field](Json, CallContext ctx, Responder respond) {
            respond(answer_value(Json(config(ctx.app).identity.*field)));
        };
    };
    p.commands["name"] = answer_with(&Identity::product_name);
    p.commands["version"] = answer_with(&Identity::version);
    p.commands["identifier"] = answer_with(&Identity::identifier);
    p.commands["host_version"] = [](Json, CallContext, Responder respond) {
        respond(answer_value(Json("webkit2gtk " + std::to_string(webkit_get_major_version()) + "." +
                                  std::to_string(webkit_get_minor_version()) + "." +
                                  std::to_string(webkit_get_micro_version()))));
    };
    return p;
}

}  // namespace host
