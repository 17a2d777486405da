#include "http_server/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "common/process_setup.h"
#include "common/text.h"
#include "http_server/reply.h"
#include "http_server/routing.h"
#include "http_server/ws_relay.h"

namespace tavori {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

size_t connection_cap(size_t descriptor_limit) {
    const size_t reserve = std::max<size_t>(256, descriptor_limit / 4);
    if (descriptor_limit <= reserve + 2) return 1;
    return std::min<size_t>(4096, (descriptor_limit - reserve) / 2);
}

namespace {

template <class T = void>
using Task = asio::awaitable<T, ServiceExecutor>;
constexpr auto on_loop = asio::as_tuple(asio::use_awaitable_t<ServiceExecutor>{});
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- a connection's waits on its client --------------------------------------------------

struct WaitList;

// A connection while it waits on its client, listed with its loop for that kind of wait.
struct Waiting {
    ServiceSocket* socket = nullptr;
    Clock::time_point deadline{};
    WaitList* list = nullptr;
    Waiting* prev = nullptr;
    Waiting* next = nullptr;
    bool ended = false;  // its loop ended the wait: the deadline passed, or room was needed
};

// Waits of one length in the order they began, so the first one is the next to expire.
// Only the loop's own thread touches it; `size` is also read by the accept loop.
struct WaitList {
    Waiting* first = nullptr;
    Waiting* last = nullptr;
    std::chrono::milliseconds length{};
    std::atomic<size_t> size{0};
};

void leave(Waiting& w) {
    if (!w.list) return;
    WaitList& l = *w.list;
    (w.prev ? w.prev->next : l.first) = w.next;
    (w.next ? w.next->prev : l.last) = w.prev;
    w.prev = w.next = nullptr;
    w.list = nullptr;
    l.size.store(l.size.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void enter(WaitList& l, Waiting& w) {
    leave(w);
    w.deadline = Clock::now() + l.length;
    w.prev = l.last;
    (l.last ? l.last->next : l.first) = &w;
    l.last = &w;
    w.list = &l;
    l.size.store(l.size.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void end_wait(Waiting& w) {
    leave(w);
    w.ended = true;
    error_code ignored;
    w.socket->cancel(ignored);  // the pending operation completes at once, aborted
}

// One event loop: an io_context that one thread runs, and the waits of its connections.
struct Loop {
    asio::io_context ctx{1};
    WaitList heads;    // for a complete request head; the oldest may be ended to make room
    WaitList sending;  // for a client to take an answer
    WaitList closing;  // for a refused client to stop sending before the close
    asio::steady_timer sweep{ctx};
    std::chrono::milliseconds sweep_every{1000};
};

void sweep(Loop& loop) {
    const auto now = Clock::now();
    for (WaitList* l : {&loop.heads, &loop.sending, &loop.closing})
        while (l->first && l->first->deadline <= now) end_wait(*l->first);
    loop.sweep.expires_after(loop.sweep_every);
    loop.sweep.async_wait([&loop](const error_code& ec) {
        if (!ec) sweep(loop);
    });
}

// ---- what every connection shares -------------------------------------------------------

// Set before the first accept; afterwards only the atomics change, and the loops, which only
// the accept loop touches.
struct ServerShared {
    std::shared_ptr<ClientRegistry> registry;
    ServerSettings settings;
    size_t cap = 0;
    std::vector<std::unique_ptr<Loop>> loops;
    size_t max_loops = 1;
    std::atomic<size_t> connections{0};
    std::atomic<bool> accept_waits{false};
    asio::any_io_executor accept_ex;
    asio::steady_timer accept_pause;  // the accept loop's; cancelled on its executor to wake it
    explicit ServerShared(const asio::any_io_executor& ex) : accept_ex(ex), accept_pause(ex) {}
};

// A connection from its accept to its end; counted against the cap while it lives.
struct Connection {
    Loop& loop;
    ServerShared& shared;
    ServiceSocket socket;
    Waiting wait;
    Connection(Loop& l, ServerShared& s, ServiceSocket sock)
        : loop(l), shared(s), socket(std::move(sock)) {
        wait.socket = &socket;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        leave(wait);
        shared.connections.fetch_sub(1);
        if (shared.accept_waits.load()) {
            // Only allocation can fail here; the paused acceptor then wakes at its own time.
            try {
                asio::post(shared.accept_ex, [s = &shared] { s->accept_pause.cancel(); });
            } catch (...) {
            }
        }
    }
};

// Asks the loop with the most connections waiting for a head to end its oldest such wait.
void make_room(ServerShared& shared) {
    Loop* most = nullptr;
    size_t best = 0;
    for (auto& l : shared.loops) {
        size_t n = l->heads.size.load(std::memory_order_relaxed);
        if (n > best) best = n, most = l.get();
    }
    if (!most) return;
    asio::post(most->ctx, [most] {
        if (most->heads.first) end_wait(*most->heads.first);
    });
}

// ---- requests ---------------------------------------------------------------------------

// A request body is never used: it is counted and dropped.
struct DiscardBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        static void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        static void finish(error_code& ec) { ec = {}; }
    };
};

// The fields of a request head live in the connection's arena, released after each request.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = http::basic_fields<FieldsAllocator>;
using Request = http::request<DiscardBody, Fields>;
using RequestParser = http::request_parser<DiscardBody, FieldsAllocator>;

template <class Name>  // http::field or a header name
std::optional<std::string_view> header_value(const Fields& fields, const Name& name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

bool from_foreign_page(const Fields& fields) {
    auto origin = header_value(fields, http::field::origin);
    auto site = header_value(fields, "Sec-Fetch-Site");
    auto referer = header_value(fields, http::field::referer);
    return is_foreign_page(origin ? &*origin : nullptr, site ? &*site : nullptr,
                           referer ? &*referer : nullptr);
}

// 0 when the framing is one we read; otherwise the status to refuse it with: 501 for a
// transfer coding we do not implement (RFC 9112 section 6.1), 400 for a malformed list.
unsigned transfer_coding_status(const Fields& fields) {
    auto [first, end] = fields.equal_range(http::field::transfer_encoding);
    if (first == end) return 0;
    size_t chunked = 0;
    for (auto it = first; it != end; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            size_t comma = std::min(list.find(','), list.size());
            std::string_view coding = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                coding.remove_suffix(1);
            if (coding.empty()) continue;  // empty list elements do not count
            if (!iequals(coding, "chunked")) return 501;
            ++chunked;
        }
    }
    return chunked == 1 ? 0 : 400;
}

// ---- answers ----------------------------------------------------------------------------

constexpr std::string_view INDEX_BODY = R"({"code":0,"message":"Quelt.Tavtools"})";

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void append_number(std::string& out, uint64_t n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

struct AnswerHead {
    unsigned version = 11;
    bool keep_alive = true;
    bool own_origin = false;  // the request's Origin is our own content
};

// The status line and the headers in the order the service has always sent them: the
// reply's own, the CORS pair, Connection, Content-Length.
template <class Headers>
void append_head(std::string& out, const AnswerHead& a, unsigned status, const Headers& headers,
                 uint64_t content_length) {
    out.append(a.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, status);
    out.push_back(' ');
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& [name, value] : headers)
        out.append(name).append(": ").append(value).append("\r\n");
    if (a.own_origin) {
        // Our own page reads the answers (coded errors included); no other origin may.
        out.append("Access-Control-Allow-Origin: ").append(OWN_ORIGIN).append("\r\n");
        // The download name says which prepared line was spoken.
        out.append("Access-Control-Expose-Headers: Content-Disposition\r\n");
        out.append("Vary: Origin\r\n");
    }
    if (a.version == 10 && a.keep_alive) out.append("Connection: keep-alive\r\n");
    if (a.version != 10 && !a.keep_alive) out.append("Connection: close\r\n");
    out.append("Content-Length: ");
    append_number(out, content_length);
    out.append("\r\n\r\n");
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 1> JSON_HEADERS{
    {{"Content-Type", "application/json; charset=utf-8"}}};

// "/" and "/api" into `out`, which keeps its capacity: no allocation once warm.
void append_status_reply(std::string& out, const AnswerHead& a, Route route, bool head) {
    if (route == Route::index) {
        append_head(out, a, 200, JSON_HEADERS, INDEX_BODY.size());
        if (!head) out.append(INDEX_BODY);
        return;
    }
    constexpr std::string_view API_PREFIX = R"({"code":0,"message":"Api","timestamp":)";
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, now_ns());
    const std::string_view ts(digits, static_cast<size_t>(r.ptr - digits));
    append_head(out, a, 200, JSON_HEADERS, API_PREFIX.size() + ts.size() + 1);
    if (!head) out.append(API_PREFIX).append(ts).append("}");
}

// Sends everything or fails; waits on a client that does not take it within the loop's
// send time. `more`: the body follows at once (sendfile), so the head need not go alone.
Task<bool> send_rest(Connection& c, std::string_view data, int flags) {
    while (!data.empty()) {
        ssize_t n =
            ::send(c.socket.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | flags);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        enter(c.loop.sending, c.wait);
        auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_write, on_loop);
        leave(c.wait);
        if (ec || c.wait.ended) co_return false;
    }
    co_return true;
}

// The body from the open file, by the kernel (sendfile): no copy through our memory.
Task<bool> send_file(Connection& c, const FileBody& file) {
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < file.size) {
        const size_t left = static_cast<size_t>(file.size - static_cast<uint64_t>(offset));
        ssize_t n =
            ::sendfile(c.socket.native_handle(), file.fd, &offset, std::min<size_t>(left, 1 << 30));
        if (n > 0) continue;
        if (n == 0) co_return false;  // the file is shorter than its length said: end here
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        enter(c.loop.sending, c.wait);
        auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_write, on_loop);
        leave(c.wait);
        if (ec || c.wait.ended) co_return false;
    }
    co_return true;
}

// Most answers go out in one call; only a client that does not take them waits.
Task<bool> send_all(Connection& c, std::string_view data, int flags = 0) {
    ssize_t n = ::send(c.socket.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n == static_cast<ssize_t>(data.size())) co_return true;
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    co_return co_await send_rest(c, data, flags);
}

// After refusing a request the client may still be sending it; closing at once would
// reset the connection and lose the answer. Read and drop for a little while first.
Task<void> close_gently(Connection& c, beast::flat_buffer& buffer) {
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    enter(c.loop.closing, c.wait);
    size_t dropped = 0;
    while (!c.wait.ended && dropped < (1u << 20)) {
        buffer.clear();
        auto [rec, n] = co_await c.socket.async_read_some(buffer.prepare(16384), on_loop);
        if (rec) break;
        dropped += n;
    }
    leave(c.wait);
}

HttpReply refusal(unsigned status, std::string text) {
    return plain_text_reply(status, std::move(text));
}

// The refusal for a head that could not be read, or nullopt when there is no one to tell.
std::optional<HttpReply> refusal_for(const error_code& ec, const Request& partial) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec.category() != make_error_code(http::error::end_of_stream).category())
        return std::nullopt;  // the socket failed: no one to answer
    if (ec == http::error::header_limit) {
        // The request line is parsed whole or not at all: no target yet means it is the
        // request line that does not fit.
        if (partial.target().empty()) return refusal(414, "uri too long");
        return refusal(431, "request header fields too large");
    }
    if (ec == http::error::body_limit) return refusal(413, "payload too large");
    return refusal(400, "bad request");
}

// The relay keeps its own request and socket types; the upgrade is handed over as it came.
http::request<http::string_body> plain_request(const Request& req) {
    http::request<http::string_body> plain{req.method(), req.target(), req.version()};
    for (const auto& f : req) plain.insert(f.name_string(), f.value());
    return plain;
}

asio::awaitable<void> serve_ws_upgrade(tcp::socket stream, http::request<http::string_body> req,
                                       std::shared_ptr<ClientRegistry> registry,
                                       WsTimings timings) {
    co_await ws_handler(std::move(stream), std::move(req), std::move(registry), timings);
}

// What a request gets, decided without I/O: an answer, the upgrade, or speech.
enum class Next { answer, status_reply, upgrade, speech };

struct Decision {
    Next next = Next::answer;
    HttpReply reply;
};

Decision decide(const Request& req, const TargetRoute& target) {
    const bool head = req.method() == http::verb::head;
    const auto origin = header_value(req, http::field::origin);
    std::optional<std::string_view> host = header_value(req, http::field::host);
    if (target.absolute_form) host = target.authority;  // the target's authority stands in
    if (host && !is_loopback_host(*host)) return {Next::answer, refusal(403, "forbidden")};
    if (target.route == Route::not_found) return {Next::answer, refusal(404, "not found")};
    if (req.method() != http::verb::get && !head)
        return {Next::answer, refusal(405, "method not allowed")};
    switch (target.route) {
        case Route::index:
        case Route::api:
            return {Next::status_reply, {}};
        case Route::ws:
            // Another site's page must neither read nor write the relay.
            if (origin && !is_allowed_origin(*origin))
                return {Next::answer, refusal(403, "forbidden")};
            if (!head && websocket::is_upgrade(req)) return {Next::upgrade, {}};
            return {Next::answer, refusal(400, "expected a WebSocket upgrade request")};
        case Route::generate_audio:
            // Another site's page must not spend the user's cloud quota.
            if (from_foreign_page(req)) return {Next::answer, refusal(403, "forbidden")};
            return {Next::speech, {}};
        case Route::not_found:
            break;
    }
    return {Next::answer, refusal(404, "not found")};
}

Task<HttpReply> speech_reply(std::string_view query, const SpeechSettings& settings) {
    SpeechStep step = prepare_speech_query(query, settings);
    if (auto* reply = std::get_if<HttpReply>(&step)) co_return std::move(*reply);
    // The cloud call runs on this connection's loop too, as a task of its own.
    auto ex = co_await asio::this_coro::executor;
    auto [failure, reply] = co_await asio::co_spawn(
        ex, generate_from_cloud(std::move(std::get<CloudJob>(step)), settings), on_loop);
    if (failure) co_return refusal(500, "internal error");
    co_return std::move(reply);
}

// A reply record onto the wire; the head in `out`. A file body goes by sendfile.
Task<bool> send_reply(Connection& c, std::string& out, const AnswerHead& a, const HttpReply& reply,
                      bool head) {
    const uint64_t length = reply.file ? reply.file->size : reply.body.size();
    out.clear();
    append_head(out, a, reply.status, reply.headers, length);
    if (reply.file && !head) {
        if (!co_await send_all(c, out, MSG_MORE)) co_return false;
        co_return co_await send_file(c, *reply.file);
    }
    if (!head) out.append(reply.body);
    co_return co_await send_all(c, out);
}

Task<void> do_session(Loop& loop, ServiceSocket socket, std::shared_ptr<ServerShared> shared) {
    Connection c(loop, *shared, std::move(socket));
    const HttpLimits& limits = shared->settings.limits;
    beast::flat_buffer buffer;
    std::string out;  // the answer's head (and a status reply), reused from request to request
    alignas(std::max_align_t) std::array<std::byte, 4096> arena_space;
    std::pmr::monotonic_buffer_resource arena(arena_space.data(), arena_space.size());

    // Each request's fields come from the arena, emptied after the request (and its parser).
    for (bool open = true; open; arena.release()) {
        RequestParser parser(std::piecewise_construct, std::make_tuple(),
                             std::make_tuple(FieldsAllocator(&arena)));
        parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
        parser.body_limit(limits.body_bytes);

        enter(loop.heads, c.wait);
        auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, on_loop);
        leave(c.wait);
        if (c.wait.ended) break;
        Request& req = parser.get();
        AnswerHead a;
        a.version = ec ? 11 : req.version();
        const auto origin = ec ? std::nullopt : header_value(req, http::field::origin);
        a.own_origin = origin && *origin == OWN_ORIGIN;
        std::optional<HttpReply> refused;
        if (ec) {
            refused = refusal_for(ec, req);
            if (!refused) break;
        } else if (unsigned st = transfer_coding_status(req); st != 0) {
            refused = st == 501 ? refusal(501, "transfer coding not implemented")
                                : refusal(400, "bad request");
        } else if (!parser.is_done()) {
            // A body is never used: read and drop it (up to the limit) before answering.
            enter(loop.heads, c.wait);
            auto [bec, bn] = co_await http::async_read(c.socket, buffer, parser, on_loop);
            leave(c.wait);
            if (c.wait.ended) break;
            if (bec) {
                refused = refusal_for(bec, req);
                if (!refused) break;
            }
        }
        if (refused) {
            // The rest of what the client sends cannot be read as requests any more.
            a.keep_alive = false;
            co_await send_reply(c, out, a, *refused, false);
            co_await close_gently(c, buffer);
            co_return;
        }

        a.keep_alive = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        const TargetRoute target = route_target(req.target());
        Decision d = decide(req, target);
        bool sent = false;
        if (d.next == Next::status_reply) {
            out.clear();
            append_status_reply(out, a, target.route, head);
            sent = co_await send_all(c, out);
        } else if (d.next == Next::upgrade) {
            auto ex = c.socket.get_executor();
            co_await asio::co_spawn(
                ex,
                serve_ws_upgrade(tcp::socket(std::move(c.socket)), plain_request(req),
                                 shared->registry, shared->settings.ws),
                on_loop);
            co_return;
        } else {
            if (d.next == Next::speech) {
                try {
                    d.reply = co_await speech_reply(target.query, shared->settings.speech);
                } catch (const std::exception&) {
                    d.reply = refusal(500, "internal error");  // no failure leaves a request
                }
            }
            sent = co_await send_reply(c, out, a, d.reply, head);
        }
        open = sent && a.keep_alive;

        // A large buffer of one request is not kept for the next.
        if (buffer.size() == 0 && buffer.capacity() > 16384) buffer.shrink_to_fit();
        if (out.capacity() > 16384) std::string().swap(out);
    }
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// ---- the listener -----------------------------------------------------------------------

// The program starts helper processes (the web view's); they must not inherit our sockets,
// or the port stays taken after we end.
void close_on_exec(int fd) {
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Starts one more event loop on a thread of its own for the rest of the process.
Result<void> start_loop(ServerShared& shared, const std::shared_ptr<ServerShared>& keep) {
    const HttpLimits& limits = shared.settings.limits;
    auto shortest = std::min({limits.head_time, limits.send_time, std::chrono::milliseconds(2000)});
    auto loop = std::make_unique<Loop>();
    loop->heads.length = limits.head_time;
    loop->sending.length = limits.send_time;
    loop->closing.length = std::chrono::milliseconds(2000);
    loop->sweep_every =
        std::clamp(shortest / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    Loop* l = loop.get();
    try {
        std::thread thread([keep, l] {
            auto work = asio::make_work_guard(l->ctx);
            sweep(*l);
            l->ctx.run();
        });
        pthread_setname_np(thread.native_handle(), "service-loop");
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(std::string("failed to spawn thread: ") + e.what());
    }
    shared.loops.push_back(std::move(loop));
    return {};
}

// An idle service keeps one loop; another starts whenever the live connections reach the
// number of loops, up to the limit, so a busy one spreads over the cores.
void grow_loops(ServerShared& shared, const std::shared_ptr<ServerShared>& keep) {
    if (shared.loops.size() >= shared.max_loops) return;
    if (shared.connections.load() < shared.loops.size()) return;
    if (!start_loop(shared, keep))
        shared.max_loops = shared.loops.size();  // fewer serve all the same
}

}  // namespace

asio::awaitable<Result<void>> start_server(ServerSettings settings) {
    console_out("正在启动 HTTP 和 WebSocket 服务器...");
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<ServerShared>(ex);
    shared->registry = std::make_shared<ClientRegistry>();
    shared->settings = std::move(settings);
    if (shared->settings.on_registry) shared->settings.on_registry(shared->registry);
    shared->cap = shared->settings.limits.max_connections ? shared->settings.limits.max_connections
                                                          : connection_cap(descriptor_limit());

    tcp::acceptor acceptor(ex);
    error_code ec;
    const tcp::endpoint endpoint = shared->settings.endpoint;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const std::string text = os_error(ec.value());
        console_err("服务器启动失败: " + text);
        co_return fail(text, ec.value());
    }
    shared->max_loops = shared->settings.event_loops
                            ? shared->settings.event_loops
                            : std::max(1u, std::thread::hardware_concurrency());
    if (auto started = start_loop(*shared, shared); !started) {
        console_err("服务器启动失败: " + started.error().message);
        co_return started;
    }
    if (shared->settings.on_listening)
        shared->settings.on_listening(acceptor.local_endpoint().port());

    // Connections go to the loops in turn and stay on theirs until they end.
    size_t next = 0;
    for (;;) {
        if (shared->connections.load() >= shared->cap) {
            // Full: the oldest connection still waiting for a head makes room (the listen
            // queue holds the newcomers meanwhile); a connection's end wakes us.
            shared->accept_waits.store(true);
            make_room(*shared);
            if (shared->connections.load() >= shared->cap) {
                shared->accept_pause.expires_after(std::chrono::milliseconds(100));
                co_await shared->accept_pause.async_wait(use_tuple);
            }
            shared->accept_waits.store(false);
            continue;
        }
        grow_loops(*shared, shared);
        Loop& loop = *shared->loops[next++ % shared->loops.size()];
        auto [aec, socket] = co_await acceptor.async_accept(loop.ctx, use_tuple);
        if (aec) {
            if (out_of_descriptors(aec)) {
                // Retrying at once would spin: let an idle connection go, and wait for a
                // connection's end or a short pause.
                shared->accept_waits.store(true);
                make_room(*shared);
                shared->accept_pause.expires_after(std::chrono::milliseconds(100));
                co_await shared->accept_pause.async_wait(use_tuple);
                shared->accept_waits.store(false);
            }
            continue;  // any other failed accept is dropped; keep accepting
        }
        shared->connections.fetch_add(1);
        close_on_exec(socket.native_handle());
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.native_non_blocking(true, ignored);  // the answers go out by direct calls
        asio::co_spawn(loop.ctx, do_session(loop, std::move(socket), shared), asio::detached);
    }
}

}  // namespace tavori
