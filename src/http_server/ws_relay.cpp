#include "http_server/ws_relay.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <span>

#include "common/console.h"
#include "common/text.h"

namespace tavori {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::array<std::string_view, 3> HEARTBEAT_WORDS = {"ping", "pong", "heartbeat"};
// How long the close handshake may take once the session has ended.
constexpr auto WS_CLOSE_TIMEOUT = std::chrono::seconds(3);
// How far the reader may run ahead of the session, in items and bytes.
constexpr size_t READ_AHEAD_ITEMS = 64;
constexpr size_t READ_AHEAD_BYTES = 1 << 20;
constexpr size_t READ_BUFFER = size_t{16} << 10;
// A session that held this much gives freed memory back to the system when it ends.
constexpr size_t TRIM_AFTER_BYTES = 1 << 20;

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return rng;
}

std::string client_id_text(uint64_t id) {
    return std::to_string(id);
}

// ICU's lower-case mapping turns no non-ASCII character into one of the words' letters
// (only U+212A becomes "k", and U+0130 becomes "i" plus a combining dot), so a text
// with a non-ASCII byte is never a heartbeat word.
bool is_heartbeat(std::string_view text) {
    if (text.size() > 9) return false;
    std::string lower(text);
    for (char& c : lower) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::ranges::any_of(HEARTBEAT_WORDS, [&](auto word) { return lower == word; });
}

const std::string& pong_frame() {
    static const std::string frame = ws_encode_frame(WsOpcode::text, "pong");
    return frame;
}

// One sleeper and any number of wakers, all on the connection's executor.
struct Wakeup {
    bool pending = false;
    // Never assigned: Asio 1.81's move assignment of the handler recurses without end.
    std::optional<asio::any_completion_handler<void()>> sleeper;
};

struct StreamFailure {
    std::string text;         // the error as the reader words it
    uint16_t close_code = 0;  // the close frame that answers it; 0 for none
};

// Everything of one connection after its upgrade. Touched only on the socket's executor,
// except through the queue, whose mutex guards its own fields.
struct Session {
    tcp::socket socket;
    WsTimings timings;
    uint64_t client_id = 0;
    std::shared_ptr<ClientQueue> queue;
    std::shared_ptr<ClientRegistry> registry;

    // The reader's side: raw bytes, the frame reader, and items handed to the session.
    std::unique_ptr<char[]> rbuf = std::make_unique_for_overwrite<char[]>(READ_BUFFER);
    size_t rbegin = 0;
    size_t rend = 0;
    WsFrameReader frames;
    std::deque<WsIncoming> items;
    size_t items_bytes = 0;
    std::optional<StreamFailure> failure;  // ends the session at once

    bool reading = false;      // a socket read is outstanding
    bool reader_done = false;  // after a close or a failure nothing more is read

    Wakeup session_wake;
    asio::steady_timer tick_timer;
    std::vector<WsFrame> batch;
    std::vector<asio::const_buffer> iov;
    bool writing = false;
    bool write_cut = false;  // a write stopped inside a frame: no close frame may follow
    bool overflow = false;
    bool ended = false;
    bool held_much = false;  // worth a malloc_trim at the end
    std::string close_answer;

    Session(tcp::socket s, WsTimings t)
        : socket(std::move(s)), timings(t), tick_timer(socket.get_executor()) {}
};

// From a plain handler (a read, a tick, a producer's wake) the sleeping session runs right
// here; from the session itself this only marks the wake as pending.
void notify(Wakeup& w) {
    if (w.sleeper) {
        auto handler = std::move(*w.sleeper);
        w.sleeper.reset();
        handler();
    } else {
        w.pending = true;
    }
}

asio::awaitable<void> sleep(Wakeup& w) {
    if (std::exchange(w.pending, false)) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&w](auto handler) { w.sleeper.emplace(std::move(handler)); }, asio::use_awaitable);
    w.pending = false;  // whatever woke us is looked at now
}

// A cut-short write ends the session at once; the session then reports why.
void interrupt_write(Session& s) {
    if (!s.writing) return;
    error_code ignored;
    s.socket.cancel(ignored);
}

void fail_stream(Session& s, std::string text, uint16_t close_code) {
    s.failure = StreamFailure{std::move(text), close_code};
    s.reader_done = true;
    s.items.clear();  // a broken stream's read-ahead is not handled
    s.items_bytes = 0;
    interrupt_write(s);
    notify(s.session_wake);
}

void start_read(const std::shared_ptr<Session>& s);

// The reader: hands the session what the buffer holds, a bounded way ahead of it, and
// reads from the socket again only once the session has taken every item, so a client
// that sends faster than it reads is held back by TCP. Called by the read handler and by
// the session when it has taken the last item.
void pump_reader(const std::shared_ptr<Session>& s) {
    if (s->ended || s->reader_done) return;
    bool added = false;
    while (s->items.size() < READ_AHEAD_ITEMS && s->items_bytes < READ_AHEAD_BYTES) {
        WsReadStep step = ws_read_step(
            s->frames, std::string_view(s->rbuf.get() + s->rbegin, s->rend - s->rbegin));
        s->rbegin += step.consumed;
        if (step.error) {
            fail_stream(*s, step.error.message(), step.fail_code);
            return;
        }
        if (!step.item) break;
        added = true;
        if (step.item->data.size() >= TRIM_AFTER_BYTES) s->held_much = true;
        if (step.item->kind == WsOpcode::close) s->reader_done = true;  // nothing after a close
        s->items_bytes += step.item->data.size();
        s->items.push_back(std::move(*step.item));
        if (s->reader_done) break;
    }
    if (s->items.empty() && !s->reading && !s->reader_done) start_read(s);
    if (added) notify(s->session_wake);  // last: the session may run inside it
}

void start_read(const std::shared_ptr<Session>& s) {
    // What is left is at most a partial header or control frame.
    std::memmove(s->rbuf.get(), s->rbuf.get() + s->rbegin, s->rend - s->rbegin);
    s->rend -= s->rbegin;
    s->rbegin = 0;
    s->reading = true;
    s->socket.async_read_some(asio::buffer(s->rbuf.get() + s->rend, READ_BUFFER - s->rend),
                              [s](error_code ec, size_t n) {
                                  s->reading = false;
                                  // A read cancelled along with a write is no stream failure.
                                  if (s->ended || s->overflow) return;
                                  if (ec) return fail_stream(*s, ec.message(), 0);
                                  s->rend += n;
                                  pump_reader(s);
                              });
}

// Runs on the session's executor whenever a producer wakes it.
void on_queue_wake(Session& s) {
    if (s.ended) return;
    bool overflowed;
    {
        std::lock_guard lock(s.queue->mutex);
        overflowed = s.queue->overflowed;
    }
    if (overflowed && !s.overflow) {
        s.overflow = true;
        interrupt_write(s);
    }
    notify(s.session_wake);
}

// Ticks only wake a sleeping session; the session compares the clock with the grid itself.
void arm_tick(const std::shared_ptr<Session>& s, Clock::time_point at) {
    s->tick_timer.expires_at(at);
    s->tick_timer.async_wait([weak = std::weak_ptr<Session>(s), at](error_code ec) {
        auto live = weak.lock();
        if (ec || !live || live->ended) return;
        arm_tick(live, at + live->timings.check_interval);
        notify(live->session_wake);
    });
}

enum class Push { queued, wake, closed };

// Queueing never waits; it fails only when the receiving end is gone.
Push push(ClientQueue& q, std::span<const WsFrame> frames) {
    std::lock_guard lock(q.mutex);
    if (q.receiver_gone) return Push::closed;
    for (const WsFrame& frame : frames) {
        if (q.overflowed) return Push::queued;  // that client is being ended; it gets no more
        const size_t cost = frame->size() + WS_FRAME_OVERHEAD;
        if (q.backlog + cost > WS_BACKLOG_LIMIT) {
            q.overflowed = true;
            return Push::wake;
        }
        q.items.push_back(frame);
        q.backlog += cost;
    }
    if (!q.sleeping) return Push::queued;
    q.sleeping = false;
    return Push::wake;
}

// Relays texts of one sender, in order, to every other client in one pass under the
// registry lock, stopping at the first closed queue. Sleeping sessions are woken after the
// lock is released.
void broadcast(ClientRegistry& registry, uint64_t sender, std::span<const WsFrame> frames) {
    thread_local std::vector<std::shared_ptr<ClientQueue>> to_wake;
    {
        std::lock_guard lock(registry.mutex);
        for (auto& [id, queue] : registry.clients) {
            if (id == sender) continue;
            const Push result = push(*queue, frames);
            if (result == Push::closed) {
                console_err("发送消息错误: channel closed");
                break;
            }
            if (result == Push::wake) to_wake.push_back(queue);
        }
    }
    for (auto& queue : to_wake)
        if (queue->wake) queue->wake();
    to_wake.clear();
}

template <class Buffers>
asio::awaitable<error_code> send(Session& s, const Buffers& buffers, size_t* taken = nullptr) {
    if (taken) *taken = 0;
    // Once the session must end, no write may hold it up.
    if (s.failure || s.overflow) co_return asio::error::operation_aborted;
    s.writing = true;
    auto [ec, n] = co_await asio::async_write(s.socket, buffers, use_tuple);
    s.writing = false;
    if (ec && n < asio::buffer_size(buffers)) s.write_cut = true;
    if (taken) *taken = n;
    co_return ec;
}

// The line of what ends the session at once, if anything does.
bool report_end_cause(const Session& s) {
    if (s.failure) {
        console_err("WebSocket 消息接收错误: " + s.failure->text);
        return true;
    }
    if (s.overflow) {
        console_err("客户端 " + yellow(client_id_text(s.client_id)) + " 积压超过 64 MiB，断开连接");
        return true;
    }
    return false;
}

// After a failed send: the reason that cut it short, or the send's own failure line.
void report_failed_send(const Session& s, std::string_view line, const error_code& ec) {
    if (!report_end_cause(s)) console_err(std::string(line) + ec.message());
}

// Takes every queued frame at once; false when there is none.
bool take_batch(Session& s) {
    std::lock_guard lock(s.queue->mutex);
    s.queue->sleeping = false;
    if (s.queue->overflowed) s.overflow = true;
    if (s.overflow || s.queue->items.empty()) return false;
    if (s.queue->backlog >= TRIM_AFTER_BYTES) s.held_much = true;
    std::swap(s.queue->items, s.batch);
    return true;
}

// Sends the batch in one gather write; true when the session must end.
asio::awaitable<bool> send_batch(Session& s) {
    s.iov.clear();
    size_t bytes = 0;
    for (const WsFrame& frame : s.batch) {
        s.iov.emplace_back(frame->data(), frame->size());
        bytes += frame->size() + WS_FRAME_OVERHEAD;
    }
    const error_code ec = co_await send(s, s.iov);
    s.batch.clear();
    {
        std::lock_guard lock(s.queue->mutex);
        s.queue->backlog -= bytes;
    }
    if (!ec) co_return false;
    report_failed_send(s, "广播消息错误: ", ec);
    co_return true;
}

bool is_relayed(const WsIncoming& item) {
    return item.kind == WsOpcode::text && !item.data.empty() && !is_heartbeat(item.data);
}

// Texts that came one after another: their lines in one write, their echoes in one gather
// write, then each text whose echo the connection took is relayed, in order, as the same
// frame. True when the session must end.
asio::awaitable<bool> handle_texts(Session& s, std::vector<std::string> texts) {
    std::string lines;
    std::vector<WsFrame> frames;
    frames.reserve(texts.size());
    for (std::string& text : texts) {
        if (!lines.empty()) lines.push_back('\n');
        lines.append("收到文本消息: ").append(text);
        frames.push_back(
            std::make_shared<const std::string>(ws_encode_frame(WsOpcode::text, text)));
        text = std::string();
    }
    console_out(lines);
    lines = std::string();
    s.iov.clear();
    for (const WsFrame& frame : frames) s.iov.emplace_back(frame->data(), frame->size());
    size_t taken = 0;
    const error_code ec = co_await send(s, s.iov, &taken);
    size_t echoed = 0;
    for (size_t bytes = 0; echoed < frames.size() && bytes + frames[echoed]->size() <= taken;)
        bytes += frames[echoed++]->size();
    if (echoed > 0) broadcast(*s.registry, s.client_id, std::span(frames).first(echoed));
    if (!ec) co_return false;
    report_failed_send(s, "发送文本消息错误: ", ec);
    co_return true;
}

asio::awaitable<bool> handle_item(Session& s, WsIncoming item) {
    switch (item.kind) {
        case WsOpcode::text:
            console_out("收到文本消息: " + item.data);
            if (is_heartbeat(item.data)) {
                if (auto ec = co_await send(s, asio::buffer(pong_frame()))) {
                    report_failed_send(s, "发送Pong消息错误: ", ec);
                    co_return true;
                }
            }
            co_return false;  // a heartbeat word or the empty text: neither echoed nor relayed
        case WsOpcode::binary: {
            console_out("收到二进制消息，长度: " + std::to_string(item.data.size()));
            const std::string frame = ws_encode_frame(WsOpcode::binary, item.data);
            if (auto ec = co_await send(s, asio::buffer(frame))) {
                report_failed_send(s, "发送二进制消息错误: ", ec);
                co_return true;
            }
            co_return false;
        }
        case WsOpcode::ping: {
            console_out("收到Ping消息，长度: " + std::to_string(item.data.size()));
            const std::string frame = ws_encode_frame(WsOpcode::pong, item.data);
            if (auto ec = co_await send(s, asio::buffer(frame))) {
                report_failed_send(s, "发送Pong消息错误: ", ec);
                co_return true;
            }
            co_return false;
        }
        case WsOpcode::pong:
            console_out("收到Pong消息，长度: " + std::to_string(item.data.size()));
            co_return false;
        case WsOpcode::close:
            console_out("收到Close消息，原因: " + render_close_payload(item.close_code, item.data));
            s.close_answer = ws_close_answer(item.close_code);
            co_return true;
    }
    co_return true;
}

// Before sleeping: tells producers to wake us; false when there is work after all.
bool may_sleep(Session& s) {
    std::lock_guard lock(s.queue->mutex);
    if (s.queue->overflowed) s.overflow = true;
    if (s.overflow || !s.queue->items.empty()) return false;
    s.queue->sleeping = true;
    return true;
}

// The layer's close handshake, after the session has ended: answer a close or a broken
// stream with a close frame, let the client close first, and never wait past the limit.
asio::awaitable<void> close_connection(std::shared_ptr<Session> s) {
    error_code ignored;
    if (!s->close_answer.empty() && !s->write_cut) {
        asio::steady_timer limit(s->socket.get_executor());
        limit.expires_after(WS_CLOSE_TIMEOUT);
        limit.async_wait([s](error_code ec) {
            error_code ignored;
            if (!ec) s->socket.close(ignored);
        });
        auto [ec, n] =
            co_await asio::async_write(s->socket, asio::buffer(s->close_answer), use_tuple);
        if (!ec) {
            s->socket.shutdown(tcp::socket::shutdown_send, ignored);
            std::array<char, 4096> sink;
            for (;;) {
                auto [rec, rn] = co_await s->socket.async_read_some(asio::buffer(sink), use_tuple);
                if (rec) break;
            }
        }
        limit.cancel();
    }
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
}

void end_session(Session& s) {
    s.ended = true;
    s.tick_timer.cancel();
    unregister_ws_client(*s.registry, s.client_id);
    console_out("WebSocket 连接已终止，客户端ID： " + red(client_id_text(s.client_id)));
    {
        std::lock_guard lock(s.queue->mutex);
        s.queue->receiver_gone = true;
        s.queue->items.clear();
        s.queue->backlog = 0;
    }
    s.items.clear();
    s.batch.clear();
    s.frames = WsFrameReader{};
    if (s.failure && !s.write_cut && s.failure->close_code != 0)
        s.close_answer = ws_close_frame(s.failure->close_code);
        // Freed memory goes back to the system after a large backlog, and when the last client
        // has gone.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVORI_NO_MALLOC_TRIM  // under ASan glibc's heap is not the one in use
#endif
#endif
#ifndef TAVORI_NO_MALLOC_TRIM
    if (s.held_much || registered_client_count(*s.registry) == 0) malloc_trim(0);
#endif
}

asio::awaitable<void> ws_session_loop(std::shared_ptr<Session> s) {
    start_read(s);
    const auto start = Clock::now();
    arm_tick(s, start + s->timings.check_interval);
    const auto idle_limit = std::chrono::duration_cast<std::chrono::seconds>(s->timings.idle_limit);
    auto next_tick = start;  // the first tick is due at once
    auto last_seen = start;
    auto& rng = thread_rng();

    for (bool end = false; !end;) {
        if (report_end_cause(*s)) break;
        bool handled = false;
        const int first = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3 && !handled && !end; ++k) {
            switch ((first + k) % 3) {
                case 0:  // the grid never moves; late ticks come one after another
                    if (Clock::now() >= next_tick) {
                        handled = true;
                        next_tick += s->timings.check_interval;
                        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
                            Clock::now() - last_seen);
                        if (idle >= idle_limit) {
                            console_out("客户端 " + yellow(client_id_text(s->client_id)) +
                                        " 超时断开");
                            end = true;
                        }
                    }
                    break;
                case 1:
                    if (take_batch(*s)) {
                        handled = true;
                        end = co_await send_batch(*s);
                    } else if (s->overflow) {
                        handled = true;
                    }
                    break;
                case 2:
                    if (!s->items.empty()) {
                        handled = true;
                        last_seen = Clock::now();
                        if (is_relayed(s->items.front())) {
                            std::vector<std::string> texts;
                            while (!s->items.empty() && is_relayed(s->items.front())) {
                                s->items_bytes -= s->items.front().data.size();
                                texts.push_back(std::move(s->items.front().data));
                                s->items.pop_front();
                            }
                            if (s->items.empty()) pump_reader(s);
                            end = co_await handle_texts(*s, std::move(texts));
                        } else {
                            WsIncoming item = std::move(s->items.front());
                            s->items.pop_front();
                            s->items_bytes -= item.data.size();
                            if (s->items.empty()) pump_reader(s);
                            end = co_await handle_item(*s, std::move(item));
                        }
                    }
                    break;
            }
        }
        if (!handled && !end && may_sleep(*s)) co_await sleep(s->session_wake);
    }
    end_session(*s);
    co_await close_connection(s);
}

asio::awaitable<void> ws_on_upgrade(std::shared_ptr<Session> s) {
    if (auto ec = co_await send(*s, asio::buffer(pong_frame()))) {
        console_err("发送文本消息错误: " + ec.message());
    }
    console_out("WebSocket 连接已建立，客户端ID：" + green(client_id_text(s->client_id)));
    co_await ws_session_loop(std::move(s));
}

}  // namespace

Registration register_ws_client(ClientRegistry& registry, std::function<void()> wake) {
    console_out(yellow("启动 WebSocket 连接..."));
    auto queue = std::make_shared<ClientQueue>();
    queue->wake = std::move(wake);
    const uint64_t id = thread_rng()();
    std::shared_ptr<ClientQueue> replaced;  // released outside the lock
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.clients[id];
        replaced = std::move(slot);
        slot = queue;
    }
    return Registration{id, queue};
}

void unregister_ws_client(ClientRegistry& registry, uint64_t client_id) {
    std::shared_ptr<ClientQueue> removed;  // released outside the lock
    std::lock_guard lock(registry.mutex);
    auto it = registry.clients.find(client_id);
    if (it == registry.clients.end()) return;
    removed = std::move(it->second);
    registry.clients.erase(it);
}

size_t registered_client_count(ClientRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return registry.clients.size();
}

asio::awaitable<void> ws_handler(tcp::socket socket, WsRequest req,
                                 std::shared_ptr<ClientRegistry> registry, WsTimings timings) {
    error_code ignored;
    // A refused handshake registers nothing and writes no line.
    if (auto refusal = ws_check_upgrade(req)) {
        http::response<http::string_body> res{static_cast<http::status>(refusal->status),
                                              req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        if (refusal->status == 426) res.set(http::field::sec_websocket_version, "13");
        res.body() = refusal->reason.message();
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(socket, res, use_tuple);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    auto s = std::make_shared<Session>(std::move(socket), timings);
    Registration reg = register_ws_client(
        *registry, [weak = std::weak_ptr<Session>(s), ex = s->socket.get_executor()] {
            asio::post(ex, [weak] {
                if (auto live = weak.lock()) on_queue_wake(*live);
            });
        });
    s->client_id = reg.client_id;
    s->queue = std::move(reg.queue);
    s->registry = std::move(registry);

    http::response<http::empty_body> res{http::status::switching_protocols, 11};
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade");
    res.set(http::field::sec_websocket_accept, ws_accept_key(req[http::field::sec_websocket_key]));
    auto [ec, n] = co_await http::async_write(s->socket, res, use_tuple);
    if (ec) {  // the upgrade failed: undo the registration, no further line
        unregister_ws_client(*s->registry, s->client_id);
        std::lock_guard lock(s->queue->mutex);
        s->queue->receiver_gone = true;
        s->queue->items.clear();
        co_return;
    }
    co_await ws_on_upgrade(std::move(s));
}

std::string render_close_payload(std::optional<uint16_t> code, std::string_view reason) {
    if (!code) return "None";
    std::string name;
    switch (*code) {
        case 1000:
            name = "Normal";
            break;
        case 1001:
            name = "Away";
            break;
        case 1002:
            name = "Protocol";
            break;
        case 1003:
            name = "Unsupported";
            break;
        case 1005:
            name = "Status";
            break;
        case 1006:
            name = "Abnormal";
            break;
        case 1007:
            name = "Invalid";
            break;
        case 1008:
            name = "Policy";
            break;
        case 1009:
            name = "Size";
            break;
        case 1010:
            name = "Extension";
            break;
        case 1011:
            name = "Error";
            break;
        case 1012:
            name = "Restart";
            break;
        case 1013:
            name = "Again";
            break;
        case 1015:
            name = "Tls";
            break;
        default: {
            const char* kind = *code >= 1016 && *code <= 2999   ? "Reserved"
                               : *code >= 3000 && *code <= 3999 ? "Iana"
                               : *code >= 4000 && *code <= 4999 ? "Library"
                                                                : "Bad";
            name = std::string(kind) + "(" + std::to_string(*code) + ")";
        }
    }
    return "Some((" + name + ", " + quoted_text(reason) + "))";
}

}  // namespace tavori
