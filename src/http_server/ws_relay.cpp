#include "http_server/ws_relay.h"

#include <array>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "common/console.h"
#include "common/text.h"

namespace tavori {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::array<std::string_view, 3> HEARTBEAT_WORDS = {"ping", "pong", "heartbeat"};

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return rng;
}

void close_sender(ClientQueue& q) {
    std::function<void()> wake;
    {
        std::lock_guard lock(q.mutex);
        q.sender_gone = true;
        wake = q.wake;
    }
    if (wake) wake();
}

// Queueing never waits; it fails only when the receiving end is gone.
bool push(ClientQueue& q, const std::string& text) {
    std::function<void()> wake;
    {
        std::lock_guard lock(q.mutex);
        if (q.receiver_gone) return false;
        q.items.push_back(text);
        wake = q.wake;
    }
    if (wake) wake();
    return true;
}

std::optional<std::string> pop(ClientQueue& q) {
    std::lock_guard lock(q.mutex);
    if (q.items.empty()) return std::nullopt;
    std::string s = std::move(q.items.front());
    q.items.pop_front();
    return s;
}

struct StreamItem {
    enum Kind { text, binary, ping, pong, close, error } kind;
    std::string data;  // text, bytes, payload, close reason or error text
    std::optional<uint16_t> close_code;
};

struct SessionState {
    std::shared_ptr<WsStream> ws;
    asio::steady_timer wake_timer;  // the session sleeps on it; cancelling it wakes the session
    std::deque<StreamItem> stream_items;
    bool stream_ended = false;
    bool ended = false;

    explicit SessionState(std::shared_ptr<WsStream> s)
        : ws(std::move(s)), wake_timer(ws->get_executor()) {}
};

// The only reader of the stream: it hands every item to the session and wakes it.
// Reads never sit inside a race with other waits, which would leave the stream unusable.
asio::awaitable<void> ws_reader(std::shared_ptr<SessionState> s) {
    SessionState* raw = s.get();
    s->ws->control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        StreamItem item{StreamItem::pong, std::string(payload), std::nullopt};
        if (kind == websocket::frame_type::ping) item.kind = StreamItem::ping;
        if (kind == websocket::frame_type::close) {
            item.kind = StreamItem::close;
            auto code = raw->ws->reason().code;
            if (code != websocket::close_code::none) item.close_code = static_cast<uint16_t>(code);
            item.data.assign(raw->ws->reason().reason.data(), raw->ws->reason().reason.size());
        }
        raw->stream_items.push_back(std::move(item));
        raw->wake_timer.cancel();
    });
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await s->ws->async_read(buffer, use_tuple);
        if (s->ended) break;
        if (ec) {
            if (ec == websocket::error::closed) {
                s->stream_ended = true;  // the close frame itself was handed over already
            } else {
                s->stream_items.push_back({StreamItem::error, ec.message(), std::nullopt});
            }
            s->wake_timer.cancel();
            break;
        }
        StreamItem item{s->ws->got_text() ? StreamItem::text : StreamItem::binary,
                        beast::buffers_to_string(buffer.data()), std::nullopt};
        buffer.consume(buffer.size());
        s->stream_items.push_back(std::move(item));
        s->wake_timer.cancel();
    }
    s->ws->control_callback();
}

asio::awaitable<boost::system::error_code> send(WsStream& ws, const std::string& data, bool text) {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
    co_return ec;
}

std::string client_id_text(uint64_t id) { return std::to_string(id); }

// Relays one text to every other client, under the registry lock, stopping at
// the first closed queue.
void broadcast(ClientRegistry& registry, uint64_t sender, const std::string& text) {
    std::lock_guard lock(registry.mutex);
    for (auto& [id, queue] : registry.clients) {
        if (id == sender) continue;
        if (!push(*queue, text)) {
            console_err("发送消息错误: channel closed");
            break;
        }
    }
}

struct Outcome {
    bool end = false;
};

asio::awaitable<Outcome> handle_text(SessionState& s, uint64_t client_id, ClientRegistry& registry,
                                     const std::string& text) {
    console_out("收到文本消息: " + text);
    const std::string lower = to_lower_unicode(text);
    for (auto word : HEARTBEAT_WORDS) {
        if (lower == word) {
            if (auto ec = co_await send(*s.ws, "pong", true)) {
                console_err("发送Pong消息错误: " + ec.message());
                co_return Outcome{true};
            }
            co_return Outcome{};
        }
    }
    if (text.empty()) co_return Outcome{};
    if (auto ec = co_await send(*s.ws, text, true)) {
        console_err("发送文本消息错误: " + ec.message());
        co_return Outcome{true};
    }
    broadcast(registry, client_id, text);
    co_return Outcome{};
}

asio::awaitable<Outcome> handle_item(SessionState& s, uint64_t client_id, ClientRegistry& registry,
                                     StreamItem item) {
    switch (item.kind) {
        case StreamItem::text:
            co_return co_await handle_text(s, client_id, registry, item.data);
        case StreamItem::binary:
            console_out("收到二进制消息，长度: " + std::to_string(item.data.size()));
            if (auto ec = co_await send(*s.ws, item.data, false)) {
                console_err("发送二进制消息错误: " + ec.message());
                co_return Outcome{true};
            }
            co_return Outcome{};
        case StreamItem::ping:
            // The WebSocket layer answers with a pong of the same payload inside its read;
            // a failure there comes back as a receive error.
            console_out("收到Ping消息，长度: " + std::to_string(item.data.size()));
            co_return Outcome{};
        case StreamItem::pong:
            console_out("收到Pong消息，长度: " + std::to_string(item.data.size()));
            co_return Outcome{};
        case StreamItem::close:
            console_out("收到Close消息，原因: " + render_close_payload(item.close_code, item.data));
            co_return Outcome{true};
        case StreamItem::error:
            console_err("WebSocket 消息接收错误: " + item.data);
            co_return Outcome{true};
    }
    co_return Outcome{true};
}

asio::awaitable<void> ws_session_loop(std::shared_ptr<WsStream> ws, Registration reg,
                                      std::shared_ptr<ClientRegistry> registry, WsTimings timings) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<SessionState>(ws);
    {
        std::weak_ptr<SessionState> weak = s;
        std::lock_guard lock(reg.queue->mutex);
        reg.queue->wake = [weak, ex] {
            asio::post(ex, [weak] {
                if (auto live = weak.lock()) live->wake_timer.cancel();
            });
        };
    }
    asio::co_spawn(ex, ws_reader(s), asio::detached);

    const auto idle_limit = std::chrono::duration_cast<std::chrono::seconds>(timings.idle_limit);
    const auto start = Clock::now();
    auto next_tick = start;
    auto last_seen = start;
    auto& rng = thread_rng();

    for (bool end = false; !end;) {
        bool handled = false;
        const int first = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3 && !handled; ++k) {
            switch ((first + k) % 3) {
                case 0:  // the tick grid never moves; late ticks come one after another
                    if (Clock::now() >= next_tick) {
                        handled = true;
                        next_tick += timings.check_interval;
                        auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                                                     last_seen);
                        if (idle >= idle_limit) {
                            console_out("客户端 " + yellow(client_id_text(reg.client_id)) + " 超时断开");
                            end = true;
                        }
                    }
                    break;
                case 1:
                    if (auto msg = pop(*reg.queue)) {
                        handled = true;
                        if (auto ec = co_await send(*ws, *msg, true)) {
                            console_err("广播消息错误: " + ec.message());
                            end = true;
                        }
                    }
                    break;
                case 2:
                    if (!s->stream_items.empty()) {
                        handled = true;
                        StreamItem item = std::move(s->stream_items.front());
                        s->stream_items.pop_front();
                        last_seen = Clock::now();
                        end = (co_await handle_item(*s, reg.client_id, *registry, std::move(item))).end;
                    }
                    break;
            }
        }
        if (!handled && !end) {
            s->wake_timer.expires_at(next_tick);
            co_await s->wake_timer.async_wait(use_tuple);
        }
    }

    unregister_ws_client(*registry, reg.client_id);
    console_out("WebSocket 连接已终止，客户端ID： " + red(client_id_text(reg.client_id)));
    {
        std::lock_guard lock(reg.queue->mutex);
        reg.queue->receiver_gone = true;
        reg.queue->items.clear();
        reg.queue->wake = nullptr;
    }
    s->ended = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close(ignored);
}

}  // namespace

Registration register_ws_client(ClientRegistry& registry) {
    console_out(yellow("启动 WebSocket 连接..."));
    auto queue = std::make_shared<ClientQueue>();
    const uint64_t id = thread_rng()();
    std::shared_ptr<ClientQueue> replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.clients[id];
        replaced = std::move(slot);
        slot = queue;
    }
    if (replaced) close_sender(*replaced);
    return Registration{id, queue};
}

void unregister_ws_client(ClientRegistry& registry, uint64_t client_id) {
    std::shared_ptr<ClientQueue> removed;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.clients.find(client_id);
        if (it == registry.clients.end()) return;
        removed = std::move(it->second);
        registry.clients.erase(it);
    }
    close_sender(*removed);
}

size_t registered_client_count(ClientRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return registry.clients.size();
}

asio::awaitable<void> ws_on_upgrade(std::shared_ptr<WsStream> ws, Registration registration,
                                    std::shared_ptr<ClientRegistry> registry, WsTimings timings) {
    if (auto ec = co_await send(*ws, "pong", true)) {
        console_err("发送文本消息错误: " + ec.message());
    }
    console_out("WebSocket 连接已建立，客户端ID：" + green(client_id_text(registration.client_id)));
    co_await ws_session_loop(std::move(ws), std::move(registration), std::move(registry), timings);
}

std::string render_close_payload(std::optional<uint16_t> code, std::string_view reason) {
    if (!code) return "None";
    std::string name;
    switch (*code) {
        case 1000: name = "Normal"; break;
        case 1001: name = "Away"; break;
        case 1002: name = "Protocol"; break;
        case 1003: name = "Unsupported"; break;
        case 1005: name = "Status"; break;
        case 1006: name = "Abnormal"; break;
        case 1007: name = "Invalid"; break;
        case 1008: name = "Policy"; break;
        case 1009: name = "Size"; break;
        case 1010: name = "Extension"; break;
        case 1011: name = "Error"; break;
        case 1012: name = "Restart"; break;
        case 1013: name = "Again"; break;
        case 1015: name = "Tls"; break;
        default: {
            const char* kind = *code >= 1016 && *code <= 2999   ? "Reserved"
                               : *code >= 3000 && *code <= 3999 ? "Iana"
                               : *code >= 4000 && *code <= 4999 ? "Library"
                                                                : "Bad";
            name = std::string(kind) + "(" + std::to_string(*code) + ")";
        }
    }
    std::string quoted = "\"";
    for (unsigned char c : reason) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case '\0': quoted += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    quoted += buf;
                } else {
                    quoted.push_back(static_cast<char>(c));
                }
        }
    }
    quoted += "\"";
    return "Some((" + name + ", " + quoted + "))";
}

}  // namespace tavori
