// Serves the embedded asset table over loopback HTTP through serve_asset, so
// that a real browser can load the page application exactly as the table
// holds it. Binds an ephemeral port on 127.0.0.1 and prints "port N".
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <iostream>
#include <string>
#include <thread>

#include "assets/asset_table.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves requests on one connection until a read or write fails or a response is not keep-alive.
// Only GET and HEAD reach serve_asset; other methods get 405.
void session(tcp::socket socket, std::string origin) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) break;
        http::response<http::string_body> res;
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
        } else {
            auto answer = tavori::serve_asset(tavori::embedded_assets(),
                                              origin + std::string(req.target()), origin);
            res.result(static_cast<unsigned>(answer.status));
            for (const auto& [name, value] : answer.headers) res.set(name, value);
            // no-store makes the browser fetch every asset again instead of using a cached copy.
            res.set(http::field::cache_control, "no-store");
            // GET carries the body; HEAD only states the length that body would have.
            if (req.method() == http::verb::get)
                res.body() = std::move(answer.body);
            else
                res.content_length(answer.body.size());
        }
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::get) res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main() {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back and printed so the caller can
    // connect.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    tavori::set_asset_log_sink([](std::string_view r) { std::cerr << r << "\n"; });
    // std::endl flushes, so whatever reads the output sees the port line at once.
    std::cout << "port " << port << std::endl;
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        // Each connection gets its own detached thread with its own copy of origin, and the loop
        // accepts forever.
        std::thread(session, std::move(socket), origin).detach();
    }
}
