// The process: its command line, descriptors kept from children, exit hooks, exit and restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/console.h"
#include "host/detail/state.h"

namespace host {
namespace {

std::vector<std::string> g_args;  // set by main before any other thread exists

void run_exit_hooks(const App& app) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(app->mutex);
        hooks = app->exit_hooks;
    }
    for (auto& h : hooks) h();
}

}  // namespace

void set_process_args(int argc, char** argv) {
    g_args.assign(argv, argv + argc);
}
const std::vector<std::string>& process_args() {
    return g_args;
}

void keep_descriptors_from_children() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

void add_exit_hook(const App& app, std::function<void()> hook) {
    std::lock_guard lock(app->mutex);
    app->exit_hooks.push_back(std::move(hook));
}

void exit_process(const App& app, int code) {
    run_exit_hooks(app);
    // Other threads (the local service, workers) are still running: skip static destructors.
    std::fflush(nullptr);
    _exit(code);
}

void restart_process(const App& app) {
    run_exit_hooks(app);
    // Nothing this process holds (the instance lock, listening sockets) may leak into the next.
    keep_descriptors_from_children();
    // The web processes would outlive this image as zombies nobody reaps: end them first.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    std::vector<char*> argv;
    for (const auto& a : g_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    tavori::console_err(std::string("cannot restart: ") + std::strerror(errno));
    _exit(1);
}

}  // namespace host
