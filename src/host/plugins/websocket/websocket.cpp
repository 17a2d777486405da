/*
 * Opens outbound WebSocket connections and carries frames between the page and the peer.
 * ws_connect parses the URL, resolves and connects (plain or TLS), completes the handshake, then
 * start_loops spawns a read loop and a write loop on the connection's strand. ws_send and ws_close
 * hop onto that strand, push onto the queue and wake the write loop by cancelling its timer; the
 * queue and flags are touched only on the strand. The read loop forwards each frame to the sink,
 * and tell_close makes sure the page gets one Close. websocket_plugin maps the page's connect and
 * send commands onto these calls and registers each connection as a resource.
 */
#include "host/plugins/websocket/websocket.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "common/text.h"
#include "host/args.h"
#include "host/plugins/http/url_scope.h"
#include "host/resources.h"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// Awaited operations yield (error_code, ...) tuples instead of throwing, so every error is checked
// where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Shared through shared_ptr by both loops, the senders and the page's resource; exactly one of
// plain and secure is set by ws_connect.
struct WsConnection {
    Strand strand;
    // Declared before plain and secure, and members are destroyed in reverse order, so the context
    // goes after the stream.
    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<SecureWs> secure;
    WsSink sink;

    // On the strand only.
    struct Pending {
        WsOutgoing message;
        std::function<void(Result<void>)> done;
    };
    // Messages waiting for the write loop, in the order ws_send and ws_close queued them.
    std::deque<Pending> queue;
    // Never expires by itself: the write loop waits on it and any cancel wakes it.
    asio::steady_timer wake;
    // Set just before the close frame goes out; from then on new sends fail and a read abort is
    // not reported.
    bool close_sent = false;
    // Set when either loop ends; the write loop then fails what is left in the queue.
    bool ended = false;
    bool close_told = false;  // the page gets exactly one Close, last

    // Both loops may reach a Close; the flag lets only the first one through to the page.
    void tell_close(Json data) {
        if (close_told) return;
        close_told = true;
        sink(Json{{"type", "Close"}, {"data", std::move(data)}});
    }

    // The timer starts at the far future so a wait before any message does not return at once.
    explicit WsConnection(Strand s) : strand(s), wake(s, asio::steady_timer::time_point::max()) {}
};

namespace {

Json item(const char* type, Json data) {
    return Json{{"type", type}, {"data", std::move(data)}};
}

Json bytes_of_text(std::string_view s) {
    return bytes_json(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The peer's close frame may carry no code, in which case the page gets null.
template <class Ws>
Json close_data(Ws& ws) {
    const auto& r = ws.reason();
    if (r.code == websocket::close_code::none) return Json(nullptr);
    return Json{{"code", static_cast<uint16_t>(r.code)},
                {"reason", std::string(r.reason.data(), r.reason.size())}};
}

template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<WsConnection> c, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        // Holding c in the coroutine frame keeps the connection alive for as long as the loop
        // reads.
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        // Our own close takes the read over: the write loop tells how it ended.
        if (ec == asio::error::operation_aborted && c->close_sent) co_return;
        if (ec == websocket::error::closed) {
            c->tell_close(close_data(ws));
            break;
        }
        if (ec) {
            c->tell_close(Json{{"code", 1006}, {"reason", ec.message()}});
            break;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        // Consuming the message leaves the buffer empty for the next read.
        buffer.consume(n);
        c->sink(ws.got_text() ? item("Text", Json(std::move(data)))
                              : item("Binary", bytes_of_text(data)));
    }
    // Wakes the write loop, which sees ended, fails the queued messages and exits.
    c->ended = true;
    c->wake.cancel();
}

template <class Ws>
asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> c, Ws& ws) {
    for (;;) {
        // A wake only means something may have changed, so the condition is checked again after
        // each wait.
        while (c->queue.empty() && !c->ended) {
            c->wake.expires_at(asio::steady_timer::time_point::max());
            (void)co_await c->wake.async_wait(use_tuple);
        }
        if (c->ended) break;
        WsConnection::Pending p = std::move(c->queue.front());
        c->queue.pop_front();
        // A message queued after a close but before that close was written lands here and is
        // failed.
        if (c->close_sent) {
            p.done(tavori::fail("the connection is closed"));
            continue;
        }
        beast::error_code ec;
        const std::string& d = p.message.data;
        switch (p.message.kind) {
            case WsOutgoing::Kind::text:
            case WsOutgoing::Kind::binary: {
                // Sets the frame type of the next write: text for Text, binary for Binary.
                ws.text(p.message.kind == WsOutgoing::Kind::text);
                auto [e, n] = co_await ws.async_write(asio::buffer(d), use_tuple);
                ec = e;
                break;
            }
            case WsOutgoing::Kind::ping:
            case WsOutgoing::Kind::pong: {
                // ping_data holds at most 125 bytes; ws_message_from has already rejected longer
                // payloads.
                websocket::ping_data payload(d.begin(), d.end());
                auto [e] = p.message.kind == WsOutgoing::Kind::ping
                               ? co_await ws.async_ping(payload, use_tuple)
                               : co_await ws.async_pong(payload, use_tuple);
                ec = e;
                break;
            }
            case WsOutgoing::Kind::close: {
                // Set before the await so ws_send and the read loop see the close while it is in
                // progress.
                c->close_sent = true;
                websocket::close_reason reason;
                reason.code = p.message.code;
                reason.reason = d;
                auto [e] = co_await ws.async_close(reason, use_tuple);
                ec = e;
                c->tell_close(e ? Json{{"code", 1006}, {"reason", e.message()}} : close_data(ws));
                // Ends the loop after this item; the read loop ended by the close also stops.
                c->ended = true;
                break;
            }
        }
        p.done(ec ? tavori::fail("cannot send: " + ec.message()) : Result<void>{});
    }
    // Every queued done is called once, even when the connection ends with work pending.
    for (auto& p : c->queue) p.done(tavori::fail("the connection is closed"));
    c->queue.clear();
}

template <class Ws>
void start_loops(const std::shared_ptr<WsConnection>& c, Ws& ws) {
    // Pings and pongs the peer sends arrive inside a read, in order with the messages.
    ws.control_callback([weak = std::weak_ptr<WsConnection>(c)](websocket::frame_type kind,
                                                                beast::string_view payload) {
        auto c = weak.lock();
        if (!c || kind == websocket::frame_type::close) return;
        c->sink(
            item(kind == websocket::frame_type::ping ? "Ping" : "Pong", bytes_of_text(payload)));
    });
    // Both coroutines run on the same strand, never at once, so they share the queue and flags
    // without a lock.
    asio::co_spawn(c->strand, read_loop(c, ws), asio::detached);
    asio::co_spawn(c->strand, write_loop(c, ws), asio::detached);
}

template <class Ws>
asio::awaitable<Result<void>> handshake(Ws& ws, const WsUrl& u, const std::string& origin) {
    // Clears the 30-second connect deadline; the WebSocket timeouts set next govern the stream
    // from here on.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    if (!origin.empty())
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
        }));
    auto [ec] = co_await ws.async_handshake(u.host_header, u.target, use_tuple);
    if (ec) co_return tavori::fail("the WebSocket handshake failed: " + ec.message());
    co_return Result<void>{};
}

}  // namespace

Result<WsUrl> parse_ws_url(const std::string& url) {
    auto parts = url_parts(url);
    if (!parts && parts.error().code == CURLUE_BAD_PORT_NUMBER)
        return tavori::fail("invalid port in WebSocket URL: " + url);
    if (!parts) return tavori::fail("invalid WebSocket URL: " + url);
    WsUrl u;
    u.secure = parts->scheme == "wss";
    if (!u.secure && parts->scheme != "ws")
        return tavori::fail("unsupported URL scheme " + parts->scheme + ": only ws and wss");
    // Credentials in the URL and an empty host are refused outright.
    if (parts->has_userinfo || parts->host.empty())
        return tavori::fail("invalid WebSocket URL: " + url);
    u.host = parts->host;
    if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    u.host_header = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
    // With no port given, wss uses 443 and ws uses 80.
    u.port = !parts->port.empty() ? parts->port : u.secure ? "443" : "80";
    // curl takes port 0; no server listens there.
    if (u.port == "0") return tavori::fail("invalid port in WebSocket URL: " + url);
    u.target = parts->query.empty() ? parts->path : parts->path + "?" + parts->query;
    return u;
}

std::vector<WsConnectTo> parse_connect_to(std::string_view text) {
    std::vector<WsConnectTo> out;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::vector<std::string> parts;
        for (size_t at = 0;;) {
            size_t colon = entry.find(':', at);
            // When no colon is left, npos - at is huge and substr clamps it to the rest of the
            // entry.
            parts.emplace_back(entry.substr(at, colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        if (parts.size() == 4) out.push_back({parts[0], parts[1], parts[2], parts[3]});
    }
    return out;
}

bool ws_url_admitted(const ScopeLists& scope, const std::string& url) {
    auto u = parse_ws_url(url);
    if (!u) return false;
    std::string web = (u->secure ? "https://" : "http://") + u->host_header + u->target;
    auto n = normalize_url(web);
    if (!n) return false;
    std::string_view host = u->host;
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string_view scope_host = n->host;
    if (scope_host.size() > 2 && scope_host.front() == '[')
        scope_host = scope_host.substr(1, scope_host.size() - 2);
    if (!tavori::iequals(host, scope_host) || std::to_string(n->port) != u->port) return false;
    return url_scope_admits(scope, *n);
}

Result<WsOutgoing> ws_message_from(const Json& m) {
    constexpr const char* CMD = "send";
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string())
        return tl::unexpected(arg_error(CMD, "message", "expected {type, data}"));
    const std::string type = m["type"];
    const Json data = m.value("data", Json(nullptr));
    WsOutgoing out;
    if (type == "Text") {
        if (!data.is_string())
            return tl::unexpected(arg_error(CMD, "message", "Text needs a string"));
        out.kind = WsOutgoing::Kind::text;
        out.data = data.get<std::string>();
        return out;
    }
    if (type == "Binary" || type == "Ping" || type == "Pong") {
        out.kind = type == "Binary" ? WsOutgoing::Kind::binary
                   : type == "Ping" ? WsOutgoing::Kind::ping
                                    : WsOutgoing::Kind::pong;
        // Ping or Pong with null data sends an empty payload; Binary data is always decoded with
        // bytes_of.
        if (!data.is_null() || out.kind == WsOutgoing::Kind::binary) {
            auto bytes = bytes_of(data, "message", CMD);
            if (!bytes) return tl::unexpected(bytes.error());
            out.data.assign(bytes->begin(), bytes->end());
        }
        // 125 bytes is the control-frame payload limit of RFC 6455.
        if (out.kind != WsOutgoing::Kind::binary && out.data.size() > 125)
            return tl::unexpected(
                arg_error(CMD, "message", "a ping or pong carries at most 125 bytes"));
        return out;
    }
    if (type == "Close") {
        out.kind = WsOutgoing::Kind::close;
        if (data.is_object()) {
            // An object without code closes with 1000.
            const Json code = data.value("code", Json(1000));
            // The range is checked on the 64-bit value before narrowing, so 70000 is rejected
            // instead of wrapping.
            if (!code.is_number_integer() || code.get<int64_t>() > 4999 ||
                code.get<int64_t>() < 1000)
                return tl::unexpected(
                    arg_error(CMD, "message", "a close code is a number 1000..4999"));
            out.code = static_cast<uint16_t>(code.get<uint64_t>());
            const uint16_t k = out.code;
            // Accepts 1000–1003, 1007–1014 and 3000–4999; for example 1005 is refused and 3001
            // passes.
            if (!((k >= 1000 && k <= 1003) || (k >= 1007 && k <= 1014) || k >= 3000))
                return tl::unexpected(arg_error(CMD, "message", "this close code may not be sent"));
            const Json reason = data.value("reason", Json(""));
            if (!reason.is_string())
                return tl::unexpected(arg_error(CMD, "message", "a close reason is a string"));
            out.data = reason.get<std::string>();
            // 123 bytes is the 125-byte control limit minus the two bytes of the code.
            if (out.data.size() > 123)
                return tl::unexpected(
                    arg_error(CMD, "message", "a close reason has at most 123 bytes"));
        } else if (!data.is_null()) {
            return tl::unexpected(arg_error(CMD, "message", "Close takes {code, reason} or null"));
        }
        return out;
    }
    return tl::unexpected(arg_error(CMD, "message", "unknown message type " + type));
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> ws_connect(std::string url,
                                                                  WsOptions options, WsSink sink) {
    auto u = parse_ws_url(url);
    if (!u) co_return tl::unexpected(u.error());
    auto c = std::make_shared<WsConnection>(asio::make_strand(runtime()));
    c->sink = std::move(sink);

    std::string dial_host = u->host, dial_port = u->port;
    // Host compared case-insensitively, port as text; when several entries match, the last one
    // wins.
    for (const auto& m : options.connect_to)
        if (tavori::iequals(m.host, u->host) && m.port == u->port)
            dial_host = m.to_host, dial_port = m.to_port;
    // The lookup uses the dial address, but the error names the URL's host.
    tcp::resolver resolver(c->strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(dial_host, dial_port, use_tuple);
    if (rec) co_return tavori::fail("cannot resolve " + u->host + ": " + rec.message());

    if (!u->secure) {
        c->plain = std::make_unique<PlainWs>(c->strand);
        auto& tcp_layer = beast::get_lowest_layer(*c->plain);
        // This deadline covers the TCP connect until handshake clears it.
        tcp_layer.expires_after(std::chrono::seconds(30));
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (cec)
            co_return tavori::fail("cannot connect to " + u->host_header + ": " + cec.message());
        if (auto st = co_await handshake(*c->plain, *u, options.origin); !st)
            co_return tl::unexpected(st.error());
        start_loops(c, *c->plain);
        co_return c;
    }

    c->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    c->tls->set_default_verify_paths(ec);
    // The extra CA file is trusted on top of the system defaults; failing to read it fails the
    // connection.
    if (!options.extra_ca_file.empty()) {
        c->tls->load_verify_file(options.extra_ca_file, ec);
        if (ec)
            co_return tavori::fail("cannot read the CA file " + options.extra_ca_file + ": " +
                                   ec.message());
    }
    c->tls->set_verify_mode(asio::ssl::verify_peer);
    c->secure = std::make_unique<SecureWs>(c->strand, *c->tls);
    auto& ssl_layer = c->secure->next_layer();
    // SNI and certificate checks use the URL's host, not dial_host, so a connect_to redirect still
    // checks the expected name.
    if (!SSL_set_tlsext_host_name(ssl_layer.native_handle(), u->host.c_str()))
        co_return tavori::fail("cannot set the TLS server name");
    ssl_layer.set_verify_callback(asio::ssl::host_name_verification(u->host));
    auto& tcp_layer = beast::get_lowest_layer(*c->secure);
    // Covers both the TCP connect and the TLS handshake until handshake() clears it.
    tcp_layer.expires_after(std::chrono::seconds(30));
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return tavori::fail("cannot connect to " + u->host_header + ": " + cec.message());
    auto [hec] = co_await ssl_layer.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec)
        co_return tavori::fail("the TLS handshake with " + u->host + " failed: " + hec.message());
    if (auto st = co_await handshake(*c->secure, *u, options.origin); !st)
        co_return tl::unexpected(st.error());
    start_loops(c, *c->secure);
    co_return c;
}

void ws_send(const std::shared_ptr<WsConnection>& c, WsOutgoing message,
             std::function<void(Result<void>)> done) {
    // dispatch runs inline when already on the strand and posts otherwise; all queue access stays
    // on the strand.
    asio::dispatch(c->strand, [c, message = std::move(message), done = std::move(done)]() mutable {
        // done fails at once if the connection has ended or a close has been sent.
        if (c->ended || c->close_sent) return done(tavori::fail("the connection is closed"));
        c->queue.push_back({std::move(message), std::move(done)});
        c->wake.cancel();
    });
}

void ws_close(const std::shared_ptr<WsConnection>& c) {
    asio::dispatch(c->strand, [c] {
        // Does nothing once a close is under way or already queued, so repeated releases send one
        // close frame.
        if (c->ended || c->close_sent) return;
        bool queued = false;
        for (const auto& p : c->queue) queued |= p.message.kind == WsOutgoing::Kind::close;
        if (queued) return;
        // The result is dropped; the page learns the outcome from the Close item through
        // tell_close.
        c->queue.push_back({WsOutgoing{WsOutgoing::Kind::close, "", 1000}, [](Result<void>) {}});
        c->wake.cancel();
    });
}

Plugin websocket_plugin(WebSocketSettings settings) {
    Plugin p;
    p.name = "websocket";
    p.commands["connect"] = [settings](Json args, CallContext ctx, Responder respond) {
        auto url = string_arg(args, "url", "connect");
        if (!url) return respond(answer_failure(url.error()));
        auto event = string_arg(args, "event", "connect");
        if (!event) return respond(answer_failure(event.error()));
        if (auto parsed = parse_ws_url(*url); !parsed)
            return respond(answer_failure(parsed.error()));
        // The URL must pass the scope granted to plugin:http|fetch before any connection is tried.
        if (!ws_url_admitted(granted_scopes(ctx, "plugin:http|fetch"), *url))
            return respond(answer_error(Json("url not allowed on the configured scope: " + *url)));
        WsOptions options{settings.extra_ca_file, std::string(CONTENT_ORIGIN), settings.connect_to};
        // Each item becomes an event under the page's chosen name, sent only to the window that
        // connected.
        WsSink sink = [app = ctx.app, window = ctx.window, event = *event](Json item) {
            emit_to(app, window, event, std::move(item));
        };
        asio::co_spawn(
            runtime(), ws_connect(*url, options, std::move(sink)),
            [ctx, respond](std::exception_ptr e, Result<std::shared_ptr<WsConnection>> r) {
                if (e || !r)
                    return respond(answer_error(Json(e ? "cannot connect" : r.error().message)));
                auto conn = *r;
                // Releasing the resource calls ws_close, so dropping it starts the closing
                // handshake.
                respond(answer_value(
                    Json(add_resource(ctx.app, ctx.window, conn, [conn] { ws_close(conn); }))));
            });
    };
    p.commands["send"] = resource_command<WsConnection>(
        "send",
        [](std::shared_ptr<WsConnection> conn, ResourceId, Json args, CallContext,
           Responder respond) {
            // A missing message becomes null and fails the {type, data} check.
            auto msg = ws_message_from(args.value("message", Json()));
            if (!msg) return respond(answer_failure(msg.error()));
            // The page's answer waits until the write loop has written the message or failed it.
            ws_send(conn, std::move(*msg), [respond](Result<void> st) {
                respond(st ? answer_value(Json(nullptr)) : answer_failure(st.error()));
            });
        },
        [](ResourceId) { return std::string("no WebSocket connection with this resource id"); });
    return p;
}

}  // namespace host
