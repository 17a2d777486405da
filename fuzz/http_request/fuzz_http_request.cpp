// The HTTP request parser as the server's connection loop uses it: Beast's request parser
// with the service's head and body limits, requests read one after another from one
// connection, then the routing decisions on each request.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fuzz_check.h"
#include "http_server/routing.h"

namespace beast = boost::beast;
namespace http = beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::asio::io_context ioc;
    beast::test::stream client(ioc), server(ioc);
    client.connect(server);
    // The peer's bytes arrive in pieces, as they do over TCP: the first byte says how big.
    const size_t piece = size ? 1 + data[0] % 64 : 1;
    for (size_t at = size ? 1 : 0; at < size; at += piece)
        server.append(fuzz::as_text(data + at, std::min(piece, size - at)));
    server.read_size(piece);
    client.close();

    size_t routed = 0;
    beast::flat_buffer buffer;
    for (int n = 0; n < 64; ++n) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(64 * 1024);
        beast::error_code ec;
        http::read(server, buffer, parser, ec);
        if (ec) break;
        http::request<http::string_body> req = parser.release();
        FUZZ_CHECK(req.body().size() <= 64 * 1024);
        const tavori::TargetRoute target = tavori::route_target(req.target());
        routed += static_cast<size_t>(target.route);
        if (auto host = req.find(http::field::host); host != req.end())
            routed += tavori::is_loopback_host(host->value());
        routed += beast::websocket::is_upgrade(req) + req.keep_alive() + target.query.size();
        if (!req.keep_alive()) break;
    }
    volatile size_t sink = routed;
    (void)sink;
    return 0;
}
