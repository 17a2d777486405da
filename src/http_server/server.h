#pragma once
// The local service: HTTP status replies, the WebSocket relay and speech, on loopback.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"
#include "http_server/speech.h"

namespace tavori {

inline constexpr uint16_t SERVER_PORT = 28801;

struct ClientRegistry;

// Every connection lives on one event loop, an io_context that one thread runs, from its
// accept to its end: its work never crosses threads and needs no strand.
using ServiceExecutor = boost::asio::io_context::executor_type;
using ServiceSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ServiceExecutor>;

struct WsTimings {
    std::chrono::milliseconds check_interval{5000};  // WS_CHECK_INTERVAL
    std::chrono::milliseconds idle_limit{36000};     // WS_IDLE_LIMIT, compared in whole seconds
};

// What one client may hold of the service (the README lists them).
struct HttpLimits {
    size_t head_bytes = size_t{64} << 10;  // request line and headers; beyond: 414 or 431
    size_t body_bytes = size_t{64} << 10;  // a request body is read and dropped; beyond: 413
    // From the end of one answer (or the accept) to the next complete request head.
    std::chrono::milliseconds head_time{30000};
    // An answer that makes no progress for this long (a client that does not read).
    std::chrono::milliseconds send_time{30000};
    size_t max_connections = 0;  // 0: connection_cap of the descriptor limit
};

struct ServerSettings {
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::loopback(), SERVER_PORT};
    WsTimings ws;
    SpeechSettings speech;
    HttpLimits limits;
    // At most this many event loops (0: one per processor core); they start as connections
    // arrive, one while the service is idle.
    unsigned event_loops = 0;
    // Called once the listener is bound, with the bound port (tests bind port 0).
    std::function<void(uint16_t port)> on_listening;
    // Given the service's client registry once it exists (tests read its size).
    std::function<void(std::shared_ptr<ClientRegistry>)> on_registry;
};

// Connections served at once under a descriptor limit: a quarter of the descriptors (at
// least 256) stays for the window, its web processes and files; a connection may hold two
// (its socket and a cache entry being sent); at most 4,096.
[[nodiscard]] size_t connection_cap(size_t descriptor_limit);

// Serves until the process ends; completes only when the listener cannot be bound, with
// the system's error (code = errno, message "<text> (os error N)"). The accept loop runs on
// the caller's executor; the connections run on event loops of their own, the first started
// here after the bind.
[[nodiscard]] boost::asio::awaitable<Result<void>> start_server(ServerSettings settings);

}  // namespace tavori
