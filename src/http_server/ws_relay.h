#pragma once
// The WebSocket relay: the client registry, per-client queues and the session task.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server/server.h"
#include "http_server/ws_frame.h"

namespace tavori {

// A client whose unsent backlog would pass this many bytes is ended (README). Each queued
// frame counts its bytes and what holding it costs besides.
inline constexpr size_t WS_BACKLOG_LIMIT = size_t{64} << 20;
inline constexpr size_t WS_FRAME_OVERHEAD = 128;

// An encoded text frame, shared read-only by the sender's echo and every receiver.
using WsFrame = std::shared_ptr<const std::string>;

// A FIFO of relayed frames with one sending end (the registry entry: removing or
// replacing it closes the queue) and one receiving end (the session). Producers run on
// other threads, under the mutex.
struct ClientQueue {
    std::mutex mutex;
    std::vector<WsFrame> items;
    size_t backlog = 0;          // bytes queued or being written, not yet taken by the socket
    bool receiver_gone = false;  // session ended: queueing fails with "channel closed"
    bool overflowed = false;     // the backlog limit was reached: the session must end
    bool sleeping = false;       // the session waits and must be woken by the next push
    // Set before the queue is shared; wakes the session on its own executor.
    std::function<void()> wake;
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
// with the same id, which closes that client's queue). `wake` becomes the queue's.
[[nodiscard]] Registration register_ws_client(ClientRegistry& registry, std::function<void()> wake);
// Removes the entry under `client_id`, closing its queue.
void unregister_ws_client(ClientRegistry& registry, uint64_t client_id);
[[nodiscard]] size_t registered_client_count(ClientRegistry& registry);

// GET "/ws" that asks for an upgrade: refuses a bad handshake without registering,
// otherwise registers, answers 101 and runs the session until it ends. The socket's
// executor runs all of the connection's work.
[[nodiscard]] boost::asio::awaitable<void> ws_handler(boost::asio::ip::tcp::socket socket,
                                                      WsRequest req,
                                                      std::shared_ptr<ClientRegistry> registry,
                                                      WsTimings timings);

// "None" or Some((Name, "reason")) as written in the close line.
[[nodiscard]] std::string render_close_payload(std::optional<uint16_t> code,
                                               std::string_view reason);

}  // namespace tavori
