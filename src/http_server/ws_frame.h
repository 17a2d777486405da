#pragma once
// RFC 6455 framing for the relay's server side: the opening-handshake check and answer,
// a reader of client frames and the encoder of our own. No extensions are negotiated.
// Failures carry Beast's WebSocket error codes, so their texts read as Beast words them.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavori {

// The largest message a client may send (Beast's default read limit).
inline constexpr size_t WS_MESSAGE_MAX = size_t{16} << 20;

enum class WsOpcode : uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// One complete message or control frame from the client.
struct WsIncoming {
    WsOpcode kind = WsOpcode::text;
    std::string data;                    // text, bytes, ping/pong payload or close reason
    std::optional<uint16_t> close_code;  // close only; any number as it came on the wire
};

// Where the reader stands between calls; fed bytes as they arrive, in any split.
struct WsFrameReader {
    size_t message_max = WS_MESSAGE_MAX;
    bool in_message = false;  // a fragmented data message is under way
    WsOpcode message_kind = WsOpcode::text;
    std::string message;
    bool in_frame = false;  // a data frame's header is read, its payload not all
    bool frame_fin = false;
    uint64_t frame_left = 0;
    uint32_t mask = 0;  // in wire byte order
    size_t mask_pos = 0;
};

struct WsReadStep {
    size_t consumed = 0;              // bytes of the input used; the rest must be fed again
    std::optional<WsIncoming> item;   // set when a message or control frame is complete
    boost::system::error_code error;  // a protocol violation: the connection must fail
    uint16_t fail_code = 0;           // the close code that answers the violation
};

// Reads from `in` until one item is complete, the input runs out, or the client breaks
// the protocol.
[[nodiscard]] WsReadStep ws_read_step(WsFrameReader& reader, std::string_view in);

// An unmasked final frame: header and payload in one buffer.
[[nodiscard]] std::string ws_encode_frame(WsOpcode op, std::string_view payload);
// The close frame that answers a client's close (its code echoed when it is a valid one).
[[nodiscard]] std::string ws_close_answer(std::optional<uint16_t> received);
[[nodiscard]] std::string ws_close_frame(uint16_t code);

using WsRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct WsRefusal {
    unsigned status = 400;             // 426 for a version we do not speak
    boost::system::error_code reason;  // Beast's handshake error
};

// Checks an opening handshake as Beast's accept does; nullopt when it can be answered 101.
[[nodiscard]] std::optional<WsRefusal> ws_check_upgrade(const WsRequest& req);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
[[nodiscard]] std::string ws_accept_key(std::string_view key);

}  // namespace tavori
