#pragma once
// The local service: HTTP status replies, the WebSocket relay and speech, on loopback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "http_server/speech.h"

namespace tavori {

inline constexpr uint16_t SERVER_PORT = 28801;

struct ClientRegistry;

struct WsTimings {
    std::chrono::milliseconds check_interval{5000};  // WS_CHECK_INTERVAL
    std::chrono::milliseconds idle_limit{36000};     // WS_IDLE_LIMIT, compared in whole seconds
};

struct ServerSettings {
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::loopback(), SERVER_PORT};
    WsTimings ws;
    SpeechSettings speech;
    // Called once the listener is bound, with the bound port (tests bind port 0).
    std::function<void(uint16_t port)> on_listening;
    // Given the service's client registry once it exists (tests read its size).
    std::function<void(std::shared_ptr<ClientRegistry>)> on_registry;
};

// Serves until the process ends; completes only when the listener cannot be
// bound, with the system's error (code = errno, message "<text> (os error N)").
// Run it on a multi-threaded runtime: each connection gets its own strand.
[[nodiscard]] boost::asio::awaitable<Status> start_server(ServerSettings settings);

}  // namespace tavori
