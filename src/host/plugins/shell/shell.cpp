/*
 * Implements the "shell" plugin. execute checks the program against the shell scope through
 * resolve_program. When the entry is the opener, each target is rechecked by opener_target and the
 * configured opener runs instead. The child then runs with piped output, and the answer comes from
 * on_finished when it ends. While running, children are kept in a process-wide, mutex-guarded map
 * keyed by pid, which is the only thing kill can reach. open starts the opener for an allowed link
 * without tracking it.
 */
#include "host/plugins/shell/shell.h"

#include <gio/gio.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "host/args.h"
#include "host/plugins/fs/fs.h"
#include "host/plugins/shell/shell_scope.h"

namespace host {
namespace {

// The children that execute started and that have not ended, each with a reference.
struct Children {
    std::mutex mutex;
    // Each value holds its own reference, taken in run_to_end and dropped in on_finished when the
    // child's output is done.
    std::map<pid_t, GSubprocess*> running;
};

Children& children() {
    static Children* c = new Children();  // lives until the process ends
    return *c;
}

// GLib gives the pid as decimal text and null once the child has been reaped; that case maps to 0.
pid_t pid_of(GSubprocess* child) {
    const char* id = g_subprocess_get_identifier(child);
    return id ? static_cast<pid_t>(std::atol(id)) : 0;
}

// The spawning thread's signal mask would be inherited; a child starts with none blocked.
void unblock_signals(gpointer) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts argv[0] from PATH, stdin on /dev/null, without a shell and with no descriptor of ours.
Result<GSubprocess*> start(const std::vector<std::string>& argv, GSubprocessFlags flags) {
    // The caller's flags choose the output handling. The launcher is only needed for the spawn and
    // is released right after.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    // The setup function runs in the child after fork and before exec.
    g_subprocess_launcher_set_child_setup(launcher, unblock_signals, nullptr, nullptr);
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!child) {
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        return tavori::fail("cannot run " + argv[0] + ": " + why);
    }
    return child;
}

// Takes ownership of the bytes and releases them; null gives an empty string.
std::string text_of(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership of the Responder that run_to_end allocated, so it is freed on every return
    // path.
    std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
    GSubprocess* child = G_SUBPROCESS(source);
    GBytes *out = nullptr, *err = nullptr;
    GError* error = nullptr;
    bool done = g_subprocess_communicate_finish(child, result, &out, &err, &error);
    {
        std::lock_guard lock(children().mutex);
        // The entry is found by pointer, not by pid, since the child may already be reaped, which
        // would make pid_of give 0.
        for (auto it = children().running.begin(); it != children().running.end(); ++it) {
            if (it->second != child) continue;
            children().running.erase(it);
            g_object_unref(child);
            break;
        }
    }
    // Converted before the success check so that both buffers are released on every path.
    std::string stdout_text = text_of(out), stderr_text = text_of(err);
    if (!done) {
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        return (*respond)(answer_error(Json("cannot read the child's output: " + why)));
    }
    // Exit gives {"code": status, "signal": null}, a signal gives {"code": null, "signal":
    // number}, and anything else gives code -1.
    bool exited = g_subprocess_get_if_exited(child);
    bool signaled = g_subprocess_get_if_signaled(child);
    (*respond)(
        answer_value(Json{{"code", exited     ? Json(g_subprocess_get_exit_status(child))
                                   : signaled ? Json()
                                              : Json(-1)},
                          {"signal", signaled ? Json(g_subprocess_get_term_sig(child)) : Json()},
                          {"stdout", std::move(stdout_text)},
                          {"stderr", std::move(stderr_text)}}));
}

// Runs the child to its end and answers with its status and whole output.
void run_to_end(const std::vector<std::string>& argv, Responder respond) {
    // Starts as a failure and is replaced inside the lock by the result of start.
    Result<GSubprocess*> child = tavori::fail("");
    {
        // Registered before anyone can learn the pid.
        std::lock_guard lock(children().mutex);
        // Both output streams are piped so that communicate can collect them whole.
        child = start(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                             G_SUBPROCESS_FLAGS_STDERR_PIPE));
        if (child) children().running.emplace(pid_of(*child), G_SUBPROCESS(g_object_ref(*child)));
    }
    if (!child) return respond(answer_error(Json(child.error().message)));
    // The responder moves to the heap and is owned by on_finished from here on.
    g_subprocess_communicate_async(*child, nullptr, nullptr, on_finished,
                                   new Responder(std::move(respond)));
    g_object_unref(*child);  // the call holds its own reference
}

// What execute may hand the opener: a link as open takes it, or a folder inside the fs scope
// given by its real path (it begins with "/", so the opener never reads it as an option). A
// file is never handed over: the opener would run a .desktop file or a script.
Result<std::string> opener_target(const CallContext& ctx, const std::string& given) {
    auto refused = [&] {
        return tavori::fail(
            "the opener takes an http, https, mailto or tel link, or a folder inside the "
            "file-system scope: " +
            given);
    };
    // Allowed links pass through unchanged.
    if (open_target_allowed(given)) return given;
    // Control characters and relative paths are refused before any file-system lookup.
    if (std::any_of(given.begin(), given.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
        !std::filesystem::path(given).is_absolute())
        return refused();
    // Also refused when the fs scope does not admit the path for read_dir.
    auto real = path_in_fs_scope(ctx, "plugin:fs|read_dir", given, true);
    std::error_code ec;
    // An error from is_directory counts as "not a folder".
    if (!real || !std::filesystem::is_directory(*real, ec)) return refused();
    return real->string();
}

}  // namespace

Plugin shell_plugin(ShellSettings settings) {
    Plugin p;
    p.name = "shell";
    p.commands["execute"] = [settings](Json args, CallContext ctx, Responder respond) {
        auto name = opt_arg<std::string>(args, "program");
        if (!name || !*name)
            return respond(bad_args("execute", "program", "expected the name of a program"));
        std::vector<std::string> given;
        // "args" may be absent, null, one string (a single argument), or a list of strings.
        // Anything else is refused.
        if (auto a = args.find("args"); a != args.end() && !a->is_null()) {
            if (a->is_string()) {
                given.push_back(a->get<std::string>());
            } else if (a->is_array() && std::all_of(a->begin(), a->end(),
                                                    [](const Json& v) { return v.is_string(); })) {
                given = a->get<std::vector<std::string>>();
            } else {
                return respond(bad_args("execute", "args", "expected a list of strings"));
            }
        }
        auto call = resolve_program(ctx.scopes, **name, given);
        if (!call) return respond(answer_error(Json(call.error().message)));
        // For the opener, every argument is a target, checked and possibly replaced by its real
        // path, and the configured opener program then runs.
        if (call->opener) {
            for (auto& target : call->argv) {
                auto checked = opener_target(ctx, target);
                if (!checked) return respond(answer_error(Json(checked.error().message)));
                target = std::move(*checked);
            }
            call->program = settings.opener;
        }
        // The final argv is the program followed by the fitted arguments.
        std::vector<std::string> argv{call->program};
        argv.insert(argv.end(), call->argv.begin(), call->argv.end());
        run_to_end(argv, std::move(respond));
    };
    p.commands["kill"] = [](Json args, CallContext, Responder respond) {
        auto pid = opt_arg<int64_t>(args, "pid");
        // The pid must be a positive integer.
        if (!pid || !*pid || **pid <= 0)
            return respond(bad_args("kill", "pid", "expected a process id"));
        std::lock_guard lock(children().mutex);
        // Only children started by execute and not yet finished are found, so other processes of
        // the system cannot be signalled.
        auto child = children().running.find(pid_t(**pid));
        if (child == children().running.end())
            return respond(
                answer_error(Json("no child process with pid " + std::to_string(**pid))));
        // GLib sends nothing once it has reaped the child, so a reused pid is never hit.
        g_subprocess_force_exit(child->second);
        // The answer only confirms the request. The child's end is reported through its execute
        // answer.
        respond(answer_value(Json()));
    };
    p.commands["open"] = [settings](Json args, CallContext, Responder respond) {
        auto target = opt_arg<std::string>(args, "path");
        if (!target || !*target) return respond(bad_args("open", "path", "expected a link"));
        // Any non-null "with" is refused, so the configured opener is the only program used.
        if (auto with = args.find("with"); with != args.end() && !with->is_null())
            return respond(
                bad_args("open", "with", "opening with a chosen program is not allowed"));
        if (!open_target_allowed(**target))
            return respond(answer_error(
                Json("only http, https, mailto and tel links can be opened: " + **target)));
        // Output is discarded and the child is not registered, so kill cannot reach it.
        auto child =
            start({settings.opener, **target}, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                                G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        if (!child) return respond(answer_error(Json(child.error().message)));
        g_object_unref(*child);  // GLib reaps it when it ends
        // Answered without waiting for the opener to finish.
        respond(answer_value(Json()));
    };
    return p;
}

}  // namespace host
