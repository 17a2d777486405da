#include "host/plugins/shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "host/plugin_args.h"
#include "host/plugins/fs/fs.h"
#include "host/plugins/shell/shell_scope.h"

extern char** environ;

namespace host {
namespace {

struct Children {
    std::mutex mutex;
    std::set<pid_t> running;  // started by execute and not yet reaped
};

Children& children() {
    static Children* c = new Children();
    return *c;
}

struct Finished {
    int code = -1;
    std::optional<int> signal;
    std::string out, err;
};

// Starts argv[0] from PATH with stdin on /dev/null and the chosen pipes.
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return tavori::fail("cannot run " + argv[0] + ": " + std::strerror(rc), rc);
    return pid;
}

// Waits for the child without reaping, forgets it, then reaps: a pid in the set always
// names our child, never a stranger that inherited the number.
int wait_child(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, pid_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(children().mutex);
        children().running.erase(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

Result<Finished> run_to_end(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return tavori::fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return tavori::fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    Result<pid_t> pid = tavori::fail("");
    {
        // Registered before anyone can learn the pid.
        std::lock_guard lock(children().mutex);
        pid = spawn(argv, out[1], err[1]);
        if (pid) children().running.insert(*pid);
    }
    ::close(out[1]);
    ::close(err[1]);
    Finished f;
    if (!pid) {
        ::close(out[0]);
        ::close(err[0]);
        return tl::unexpected(pid.error());
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? f.out : f.err).append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = wait_child(*pid);
    if (WIFEXITED(status)) f.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    return f;
}

// The system opener; tests name a stand-in so that nothing is really opened.
std::string opener() {
    if (const char* o = std::getenv("TAVORI_TEST_OPENER"); o && *o) return o;
    return "xdg-open";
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
    if (open_target_allowed(given)) return given;
    if (std::any_of(given.begin(), given.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
        !std::filesystem::path(given).is_absolute())
        return refused();
    auto real = path_in_fs_scope(ctx, "plugin:fs|read_dir", given, true);
    std::error_code ec;
    if (!real || !std::filesystem::is_directory(*real, ec)) return refused();
    return real->string();
}

}  // namespace

Plugin shell_plugin() {
    Plugin p;
    p.name = "shell";
    p.commands["execute"] = [](Json args, CallContext ctx, Responder respond) {
        auto name = opt_arg<std::string>(args, "program");
        if (!name || !*name)
            return respond(bad_args("execute", "program", "expected the name of a program"));
        std::vector<std::string> given;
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
        if (call->opener) {
            for (auto& target : call->argv) {
                auto checked = opener_target(ctx, target);
                if (!checked) return respond(answer_error(Json(checked.error().message)));
                target = std::move(*checked);
            }
            call->program = opener();
        }
        std::vector<std::string> argv{call->program};
        argv.insert(argv.end(), call->argv.begin(), call->argv.end());
        std::thread([argv = std::move(argv), respond = std::move(respond)] {
            auto f = run_to_end(argv);
            if (!f) return respond(answer_error(Json(f.error().message)));
            respond(answer_value(Json{{"code", f->signal ? Json() : Json(f->code)},
                                      {"signal", f->signal ? Json(*f->signal) : Json()},
                                      {"stdout", f->out},
                                      {"stderr", f->err}}));
        }).detach();
    };
    p.commands["kill"] = [](Json args, CallContext, Responder respond) {
        auto pid = opt_arg<int64_t>(args, "pid");
        if (!pid || !*pid || **pid <= 0)
            return respond(bad_args("kill", "pid", "expected a process id"));
        std::lock_guard lock(children().mutex);
        if (!children().running.contains(pid_t(**pid)))
            return respond(
                answer_error(Json("no child process with pid " + std::to_string(**pid))));
        if (::kill(pid_t(**pid), SIGKILL) != 0)
            return respond(
                answer_error(Json(std::string("cannot kill the child: ") + std::strerror(errno))));
        respond(answer_value(Json()));
    };
    p.commands["open"] = [](Json args, CallContext, Responder respond) {
        auto target = opt_arg<std::string>(args, "path");
        if (!target || !*target) return respond(bad_args("open", "path", "expected a link"));
        if (auto with = args.find("with"); with != args.end() && !with->is_null())
            return respond(
                bad_args("open", "with", "opening with a chosen program is not allowed"));
        if (!open_target_allowed(**target))
            return respond(answer_error(
                Json("only http, https, mailto and tel links can be opened: " + **target)));
        auto pid = spawn({opener(), **target}, -1, -1);
        if (!pid) return respond(answer_error(Json(pid.error().message)));
        std::thread([pid = *pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        respond(answer_value(Json()));
    };
    return p;
}

}  // namespace host
