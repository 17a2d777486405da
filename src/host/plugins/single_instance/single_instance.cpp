#include "host/plugins/single_instance/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/json.h"

namespace host {
namespace {

constexpr uint32_t MAX_MESSAGE = 1 << 20;

// The folder must be ours and private, or another user could answer for us.
Result<std::filesystem::path> runtime_folder(const std::string& identifier) {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return tavori::os_failure("cannot create " + dir.string(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return tavori::os_failure("cannot inspect " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return tavori::fail(dir.string() + " is not a folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return tavori::os_failure("cannot make " + dir.string() + " private", errno);
    return dir;
}

bool peer_is_us(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void set_timeouts(int fd, int seconds) {
    struct timeval tv {
        seconds, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_un address_of(const std::filesystem::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// At most this many connections are read at once; a new one ends the oldest, so silent
// connections can hold neither descriptors nor the way in. A second start sends its
// message right after connecting.
constexpr size_t MAX_PENDING = 16;
constexpr guint DEADLINE_SECONDS = 5;   // for a whole message
constexpr guint ACCEPT_PAUSE_MS = 200;  // after running out of descriptors
constexpr int ACCEPTS_PER_WAKE = 64;    // then the event loop gets its turn

struct Listener;

// A connection whose message is being read, on the main thread's event loop.
struct Pending {
    Listener* listener = nullptr;
    int fd = -1;
    std::string data;  // the length prefix and as much of the message as has arrived
    guint watch = 0;
    guint timer = 0;
};

struct Listener {
    App app;  // kept for the life of the process
    SecondLaunch callback;
    int fd = -1;
    guint watch = 0;
    std::list<std::unique_ptr<Pending>> pending;  // oldest first
};

void end_pending(Pending* p) {
    if (p->watch) g_source_remove(p->watch);
    if (p->timer) g_source_remove(p->timer);
    ::close(p->fd);
    p->listener->pending.remove_if([p](const auto& q) { return q.get() == p; });
}

void hand_to_callback(Pending* p, std::string_view text) {
    Json msg = tavori::parse_json(text);
    std::vector<std::string> argv;
    std::string cwd;
    if (msg.is_object()) {
        if (auto a = msg.find("argv"); a != msg.end() && a->is_array())
            for (const auto& s : *a)
                if (s.is_string()) argv.push_back(s.get<std::string>());
        if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) cwd = c->get<std::string>();
    }
    Listener* l = p->listener;
    if (l->callback) l->callback(l->app, std::move(argv), std::move(cwd));
    char ack = 1;
    (void)::send(p->fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads what has arrived; false once the connection is done with (answered or refused).
bool read_message(Pending* p) {
    for (;;) {
        size_t want = sizeof(uint32_t) - std::min(p->data.size(), sizeof(uint32_t));
        if (want == 0) {
            uint32_t len = 0;
            std::memcpy(&len, p->data.data(), sizeof len);
            if (len > MAX_MESSAGE) return false;
            const size_t total = sizeof len + len;
            if (p->data.size() == total) {
                hand_to_callback(p, std::string_view(p->data).substr(sizeof len));
                return false;
            }
            want = total - p->data.size();
        }
        char buf[16384];
        ssize_t r = ::recv(p->fd, buf, std::min(want, sizeof buf), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r <= 0) return false;
        p->data.append(buf, static_cast<size_t>(r));
    }
}

gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (read_message(p)) return G_SOURCE_CONTINUE;
    p->watch = 0;  // this source ends by its return value
    end_pending(p);
    return G_SOURCE_REMOVE;
}

gboolean on_deadline(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->timer = 0;
    end_pending(p);
    return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data);

gboolean resume_accepting(gpointer data) {
    auto* l = static_cast<Listener*>(data);
    l->watch = g_unix_fd_add(l->fd, G_IO_IN, on_accept, l);
    return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* l = static_cast<Listener*>(data);
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued; try again shortly instead of spinning.
                l->watch = 0;
                g_timeout_add(ACCEPT_PAUSE_MS, resume_accepting, l);
                return G_SOURCE_REMOVE;
            }
            break;  // nothing more queued
        }
        if (!peer_is_us(c)) {
            ::close(c);
            continue;
        }
        if (l->pending.size() >= MAX_PENDING) end_pending(l->pending.front().get());
        auto owned = std::make_unique<Pending>();
        Pending* p = owned.get();
        p->listener = l;
        p->fd = c;
        l->pending.push_back(std::move(owned));
        if (!read_message(p)) {  // the whole message is often there already
            end_pending(p);
            continue;
        }
        p->watch = g_unix_fd_add(c, G_IO_IN, on_readable, p);
        p->timer = g_timeout_add_seconds(DEADLINE_SECONDS, on_deadline, p);
    }
    return G_SOURCE_CONTINUE;
}

// A second start: hand our arguments over and end. The first may still be starting up
// (lock taken, socket not yet bound): retry for a while.
[[noreturn]] void hand_over(const App& app, const std::filesystem::path& socket_path) {
    Json msg = Json::object();
    msg["argv"] = process_args();
    std::error_code ec;
    msg["cwd"] = std::filesystem::current_path(ec).string();
    std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
    uint32_t len = static_cast<uint32_t>(text.size());
    auto delay = std::chrono::milliseconds(20);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address_of(socket_path);
        if (fd >= 0) set_timeouts(fd, 5);  // also bounds a connect that waits for room
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            char ack = 0;
            if (peer_is_us(fd) && write_all(fd, &len, sizeof len) &&
                write_all(fd, text.data(), len))
                (void)read_all(fd, &ack, 1);
            ::close(fd);
            exit_process(app, 0);
        }
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(500));
    }
    exit_process(app, 0);
}

}  // namespace

Plugin single_instance_plugin(SecondLaunch on_second_launch) {
    Plugin p;
    p.name = "single-instance";
    // Before the display is opened: a second start needs none to hand over.
    p.before_display = [cb = std::move(on_second_launch)](const App& app,
                                                          const Json&) -> Result<void> {
        auto dir = runtime_folder(config(app).identity.identifier);
        if (!dir) return tl::unexpected(dir.error());
        std::filesystem::path lock_path = *dir / "lock";
        std::filesystem::path socket_path = *dir / "socket";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) return tavori::os_failure("cannot open " + lock_path.string(), errno);
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return tavori::os_failure("cannot lock " + lock_path.string(), errno);
            hand_over(app, socket_path);
        }
        // We hold the lock for the life of the process (the kernel drops it at exit).
        ::unlink(socket_path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return tavori::os_failure("cannot create the instance socket", errno);
        sockaddr_un addr = address_of(socket_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 64) != 0) {
            auto st = tavori::os_failure("cannot listen on " + socket_path.string(), errno);
            ::close(fd);
            return st;
        }
        // Served from the event loop for the life of the process.
        auto* listener = new Listener{app, cb, fd, 0, {}};
        listener->watch = g_unix_fd_add(fd, G_IO_IN, on_accept, listener);
        return {};
    };
    return p;
}

}  // namespace host
