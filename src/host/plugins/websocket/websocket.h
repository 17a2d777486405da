#pragma once
// Outbound WebSocket connections of the page (ws and wss, over Beast and OpenSSL). What
// arrives reaches the page in order as one event per frame, to the window that connected,
// under the event name the page chose; the last one is always a Close.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;       // path and query, at least "/"
    std::string host_header;  // host[:port] as given
};
[[nodiscard]] Result<WsUrl> parse_ws_url(const std::string& url);

// One message to send, read from the page's {type, data}: Text (string), Binary (bytes),
// Ping and Pong (bytes, at most 125), Close ({code, reason} or null).
struct WsOutgoing {
    enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
    std::string data;  // text, or the bytes
    uint16_t code = 1000;
};
[[nodiscard]] Result<WsOutgoing> ws_message_from(const Json& message);

struct WsConnection;  // one strand of the host runtime; any thread may send or close

// Each received item as the page gets it: {type: "Text"|"Binary"|"Ping"|"Pong"|"Close", data}.
using WsSink = std::function<void(Json)>;

// Where a connection to host:port goes instead; the handshake still names the URL's host
// (SNI, certificate, Host). Set only by tests, like curl's CONNECT_TO.
struct WsConnectTo {
    std::string host, port, to_host, to_port;
};

struct WsOptions {
    std::string extra_ca_file;  // trusted beside the system CAs for wss
    std::string origin;         // sent as Origin when not empty
    std::vector<WsConnectTo> connect_to;
};

// "host:port:to_host:to_port" entries separated by ","; malformed entries are left out.
[[nodiscard]] std::vector<WsConnectTo> parse_connect_to(std::string_view text);

// The http facility's URL scope read for a WebSocket URL: ws as http, wss as https. The URL
// must also read the same (host and port) to the scope as to the connection.
[[nodiscard]] bool ws_url_admitted(const ScopeLists& scope, const std::string& url);

// Connects and completes the opening handshake; the sink then gets every item in order.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> ws_connect(
    std::string url, WsOptions options, WsSink sink);
// Queues one message; done gets the outcome once it is written (or cannot be).
void ws_send(const std::shared_ptr<WsConnection>& conn, WsOutgoing message,
             std::function<void(Result<void>)> done);
// Starts the closing handshake (1000) unless one has begun; the sink still gets the Close.
void ws_close(const std::shared_ptr<WsConnection>& conn);

struct WebSocketSettings {
    std::string extra_ca_file;  // trusted beside the system CAs for wss
    std::vector<WsConnectTo> connect_to;
};

// connect {url, event} gives a resource id once the URL passed the scope that the permission
// list gives plugin:http|fetch; send {rid, message}. The handshake carries our content's
// Origin; a redirect answer fails it.
[[nodiscard]] Plugin websocket_plugin(WebSocketSettings settings);

}  // namespace host
