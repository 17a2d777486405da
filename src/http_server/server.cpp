#include "http_server/server.h"

#include <fcntl.h>
#include <time.h>

#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/console.h"
#include "http_server/reply.h"
#include "http_server/routing.h"
#include "http_server/ws_relay.h"

namespace tavori {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// What every connection shares: set before the first accept, read-only after.
struct ServerShared {
    std::shared_ptr<ClientRegistry> registry;
    ServerSettings settings;
};

HttpReply index_handler() { return to_http(JsonReply{0, "Quelt.Tavtools", std::nullopt}); }

HttpReply api_handler() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return to_http(JsonReply{0, "Api", ns});
}

// The program starts helper processes (the web view's); they must not inherit our sockets,
// or the port stays taken after we end.
void close_on_exec(int fd) {
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string os_error_text(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

template <class Name>  // http::field or a header name
std::optional<std::string_view> header_value(const http::request<http::string_body>& req,
                                             const Name& name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

bool from_foreign_page(const http::request<http::string_body>& req) {
    auto origin = header_value(req, http::field::origin);
    auto site = header_value(req, "Sec-Fetch-Site");
    auto referer = header_value(req, http::field::referer);
    return is_foreign_page(origin ? &*origin : nullptr, site ? &*site : nullptr,
                           referer ? &*referer : nullptr);
}

asio::awaitable<HttpReply> handle_request(const http::request<http::string_body>& req,
                                          Route route, const Target& target,
                                          const ServerShared& shared) {
    switch (route) {
        case Route::index: co_return index_handler();
        case Route::api: co_return api_handler();
        case Route::generate_audio:
            co_return co_await generate_audio_handler(target.query, shared.settings.speech);
        case Route::ws: co_return plain_text_reply(400, "expected a WebSocket upgrade request");
        case Route::not_found: break;
    }
    (void)req;
    co_return plain_text_reply(404, "not found");
}

// A plain socket, not beast::tcp_stream: we set no time-outs, and its timer machinery costs per read.
asio::awaitable<void> do_session(tcp::socket stream, std::shared_ptr<ServerShared> shared) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) break;  // malformed, oversized or a vanished client: only this connection ends
        http::request<http::string_body> req = parser.release();

        const Target target = normalize_target(req.target());
        const Route route = route_for(target.path);
        HttpReply reply;
        const bool head = req.method() == http::verb::head;
        const auto origin = header_value(req, http::field::origin);
        if (auto host = req.find(http::field::host);
            host != req.end() && !is_loopback_host(host->value())) {
            reply = plain_text_reply(403, "forbidden");
        } else if (route == Route::not_found) {
            reply = plain_text_reply(404, "not found");
        } else if (req.method() != http::verb::get && !head) {
            reply = plain_text_reply(405, "method not allowed");
        } else if (route == Route::ws && origin && !is_allowed_origin(*origin)) {
            // Another site's page must neither read nor write the relay.
            reply = plain_text_reply(403, "forbidden");
        } else if (route == Route::generate_audio && from_foreign_page(req)) {
            // Another site's page must not spend the user's cloud quota.
            reply = plain_text_reply(403, "forbidden");
        } else if (route == Route::ws && !head && websocket::is_upgrade(req)) {
            co_await ws_handler(std::move(stream), std::move(req), shared->registry,
                                shared->settings.ws);
            co_return;
        } else {
            reply = co_await handle_request(req, route, target, *shared);
        }

        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        for (auto& [name, value] : reply.headers) res.set(name, value);
        if (origin && *origin == OWN_ORIGIN) {
            // Our own page reads the answers (coded errors included); no other origin may.
            res.set(http::field::access_control_allow_origin, OWN_ORIGIN);
            res.set(http::field::vary, "Origin");
        }
        res.keep_alive(req.keep_alive());
        if (head) {
            res.content_length(reply.body.size());  // the GET's headers, no body
        } else {
            res.body() = std::move(reply.body);
            res.prepare_payload();
        }
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<Status> start_server(ServerSettings settings) {
    console_out("正在启动 HTTP 和 WebSocket 服务器...");
    auto shared = std::make_shared<ServerShared>();
    shared->registry = std::make_shared<ClientRegistry>();
    shared->settings = std::move(settings);
    if (shared->settings.on_registry) shared->settings.on_registry(shared->registry);

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint endpoint = shared->settings.endpoint;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const std::string text = os_error_text(ec);
        console_err("服务器启动失败: " + text);
        co_return fail(text, ec.value());
    }
    if (shared->settings.on_listening) shared->settings.on_listening(acceptor.local_endpoint().port());

    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
        if (aec) continue;  // a failed accept is dropped; keep accepting
        close_on_exec(socket.native_handle());
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto sex = socket.get_executor();
        asio::co_spawn(sex, do_session(std::move(socket), shared), asio::detached);
    }
}

}  // namespace tavori
