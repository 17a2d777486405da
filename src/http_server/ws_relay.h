#pragma once
// The WebSocket relay: the client registry, per-client queues and the session task.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http_server/server.h"

namespace tavori {

// An unbounded FIFO of relayed texts with one sending end (the registry entry)
// and one receiving end (the session). Producers run on other threads.
struct ClientQueue {
    std::mutex mutex;
    std::deque<std::string> items;
    bool sender_gone = false;    // entry removed or replaced: nothing more will come
    bool receiver_gone = false;  // session ended: queueing fails with "channel closed"
    std::function<void()> wake;  // set once by the session before it is shared; thread-safe
};

// Client id -> sending end of the client's queue, behind one mutex.
struct ClientRegistry {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<ClientQueue>> clients;
};

struct Registration {
    uint64_t client_id = 0;
    std::shared_ptr<ClientQueue> queue;  // the receiving end
};

// Writes the yellow line, draws a random id and inserts the entry (replacing one
// with the same id, which closes that client's queue).
[[nodiscard]] Registration register_ws_client(ClientRegistry& registry);
// Removes the entry under `client_id`, closing its queue.
void unregister_ws_client(ClientRegistry& registry, uint64_t client_id);
[[nodiscard]] size_t registered_client_count(ClientRegistry& registry);

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Greeting, the green line, then the session until it ends (idle, close, error,
// failed send). Removes the entry and writes the red line at the end.
[[nodiscard]] boost::asio::awaitable<void> ws_on_upgrade(std::shared_ptr<WsStream> ws,
                                                         Registration registration,
                                                         std::shared_ptr<ClientRegistry> registry,
                                                         WsTimings timings);

// "None" or Some((Name, "reason")) as written in the close line.
[[nodiscard]] std::string render_close_payload(std::optional<uint16_t> code, std::string_view reason);

}  // namespace tavori
