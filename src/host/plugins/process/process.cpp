/*
 * Implements the "process" plugin: "exit" with an optional integer code (default 0) and "restart"
 * for the running app.
 */
#include "host/plugins/process/process.h"

#include "host/args.h"

namespace host {

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.commands["exit"] = [](Json args, CallContext ctx, Responder respond) {
        auto code = args.find("code");
        if (code != args.end() && !code->is_number_integer())
            return respond(bad_args("exit", "code", "expected an integer"));
        // Nothing is answered after a valid exit or a restart, because both hand control to the
        // process functions.
        exit_process(ctx.app, code == args.end() ? 0 : code->get<int>());
    };
    p.commands["restart"] = [](Json, CallContext ctx, Responder) { restart_process(ctx.app); };
    return p;
}

}  // namespace host
