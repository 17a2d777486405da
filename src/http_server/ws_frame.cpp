/*
 * Implements the server half of RFC 6455 without a Beast stream. ws_check_upgrade and
 * ws_accept_key handle the opening handshake. ws_read_step turns client bytes into whole messages
 * and control frames, with a WsFrameReader carrying the state between calls. ws_encode_frame and
 * the close helpers build outgoing frames. Each protocol violation yields Beast's error code
 * together with the close code to send back.
 */
#include "http_server/ws_frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>

#include "common/digest.h"
#include "common/text.h"

namespace tavori {

namespace http = boost::beast::http;
using boost::beast::websocket::error;

namespace {

// The close codes this file sends: 1000 normal closure, 1002 protocol error, 1007 invalid payload
// data, 1009 message too big.
constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_PROTOCOL = 1002;
constexpr uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr uint16_t CLOSE_TOO_BIG = 1009;

bool is_data(uint8_t op) {
    return op == 0x0 || op == 0x1 || op == 0x2;
}
bool is_known_control(uint8_t op) {
    return op == 0x8 || op == 0x9 || op == 0xA;
}

// Masks (or unmasks) in place; `pos` is the offset of data[0] within the frame's payload.
void apply_mask(char* data, size_t n, uint32_t mask, size_t pos) {
    // The key bytes stay in wire order. rotated holds them twice, starting at pos % 4, so pos 6
    // gives k2 k3 k0 k1 k2 k3 k0 k1 and eight bytes can be XORed per step.
    unsigned char key[4];
    std::memcpy(key, &mask, 4);
    unsigned char rotated[8];
    for (size_t i = 0; i < 8; ++i) rotated[i] = key[(pos + i) % 4];
    uint64_t key64;
    std::memcpy(&key64, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= key64;
        std::memcpy(data + i, &v, 8);
    }
    // Because rotated repeats every 4 bytes, rotated[i % 8] equals key[(pos + i) % 4] for the
    // leftover bytes.
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
}

uint64_t read_be(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    // Reads n bytes as a big-endian number, the network order of frame lengths and close codes.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool is_valid_close_code(uint16_t code) {
    // Codes 1004 to 1006, and any outside these ranges, are not echoed; ws_close_answer replaces
    // them with 1002.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

WsReadStep ws_read_step(WsFrameReader& r, std::string_view in) {
    WsReadStep step;
    auto fail = [&step](error e, uint16_t code) {
        step.error = make_error_code(e);
        step.fail_code = code;
        return step;
    };
    for (;;) {
        if (r.in_frame) {
            // Takes what the input holds of the current frame, at most frame_left bytes; mask_pos
            // keeps the unmasking aligned when a payload arrives over several calls.
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(r.frame_left, in.size() - step.consumed));
            const size_t old = r.message.size();
            r.message.append(in.data() + step.consumed, n);
            apply_mask(r.message.data() + old, n, r.mask, r.mask_pos);
            r.mask_pos += n;
            r.frame_left -= n;
            step.consumed += n;
            // Bytes taken so far count as consumed even though no item is ready, because they
            // already sit in r.message.
            if (r.frame_left > 0) return step;
            r.in_frame = false;
            // A non-final fragment goes straight on to the next header in the same input.
            if (!r.frame_fin) continue;
            // UTF-8 is checked only on the whole text message, since a fragment may end in the
            // middle of a character.
            if (r.message_kind == WsOpcode::text && !is_valid_utf8(r.message))
                return fail(error::bad_frame_payload, CLOSE_BAD_PAYLOAD);
            step.item = WsIncoming{r.message_kind, std::move(r.message), std::nullopt};
            // The moved-from string is reset so that the next message starts empty.
            r.message = std::string();
            return step;
        }

        // A frame header, checked in the order Beast checks it.
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + step.consumed);
        const size_t avail = in.size() - step.consumed;
        // Nothing is consumed until the whole header is present; the caller feeds the same bytes
        // again once more have arrived.
        if (avail < 2) return step;
        const uint8_t op = p[0] & 0x0F;
        const bool fin = (p[0] & 0x80) != 0;
        const bool rsv = (p[0] & 0x70) != 0;
        const bool masked = (p[1] & 0x80) != 0;
        const uint8_t len7 = p[1] & 0x7F;
        const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const size_t head = 2 + ext + (masked ? 4 : 0);
        if (avail < head) return step;
        // A new text or binary frame inside an unfinished message, or a continuation when no
        // message is under way, breaks the fragmentation rules.
        if (op == 0x1 || op == 0x2) {
            if (r.in_message) return fail(error::bad_data_frame, CLOSE_PROTOCOL);
            if (rsv) return fail(error::bad_reserved_bits, CLOSE_PROTOCOL);
        } else if (op == 0x0) {
            if (!r.in_message) return fail(error::bad_continuation, CLOSE_PROTOCOL);
            if (rsv) return fail(error::bad_reserved_bits, CLOSE_PROTOCOL);
        } else {
            // Opcodes 0x3 to 0x7 and 0xB to 0xF are unknown; control frames must be final and
            // carry at most 125 bytes.
            if (!is_known_control(op)) return fail(error::bad_opcode, CLOSE_PROTOCOL);
            if (!fin) return fail(error::bad_control_fragment, CLOSE_PROTOCOL);
            if (len7 > 125) return fail(error::bad_control_size, CLOSE_PROTOCOL);
            if (rsv) return fail(error::bad_reserved_bits, CLOSE_PROTOCOL);
        }
        if (!masked) return fail(error::bad_unmasked_frame, CLOSE_PROTOCOL);
        // Control frames wait until their whole payload is buffered, while data frames are taken
        // piece by piece.
        if (!is_data(op) && avail < head + len7) return step;  // control frames come whole

        uint64_t len = len7;
        if (len7 == 126) {
            len = read_be(p + 2, 2);
            // Extended lengths must use the shortest form: a length of 100 in the 16-bit field, or
            // 1000 in the 64-bit field, is refused.
            if (len < 126) return fail(error::bad_size, CLOSE_PROTOCOL);
        } else if (len7 == 127) {
            len = read_be(p + 2, 8);
            if (len < 65536) return fail(error::bad_size, CLOSE_PROTOCOL);
        }
        uint32_t mask;
        std::memcpy(&mask, p + 2 + ext, 4);

        if (is_data(op)) {
            // Only a first frame sets the kind and clears the buffer; continuations append to it.
            if (op != 0x0) {
                r.message.clear();
                r.message_kind = static_cast<WsOpcode>(op);
            }
            // The test cannot wrap: len is checked against the limit first, then against the room
            // left. With the 16 MiB limit, 10 MiB already buffered plus a 7 MiB frame fails.
            if (len > r.message_max || r.message.size() > r.message_max - len)
                return fail(error::message_too_big, CLOSE_TOO_BIG);
            // A final continuation clears in_message; a zero-length final frame completes on the
            // next loop turn because frame_left is already 0.
            r.in_message = !fin;
            r.in_frame = true;
            r.frame_fin = fin;
            r.frame_left = len;
            r.mask = mask;
            r.mask_pos = 0;
            step.consumed += head;
            continue;
        }

        // A control frame that arrives between fragments is returned whole, while the partial
        // message stays in the reader.
        std::string payload(reinterpret_cast<const char*>(p + head), len7);
        apply_mask(payload.data(), payload.size(), mask, 0);
        step.consumed += head + len7;
        WsIncoming item{static_cast<WsOpcode>(op), std::move(payload), std::nullopt};
        if (item.kind == WsOpcode::close && !item.data.empty()) {
            // An empty close payload carries no code and a one-byte payload is refused; otherwise
            // the first two bytes are the code and the rest must be valid UTF-8.
            if (item.data.size() < 2) return fail(error::bad_close_size, CLOSE_PROTOCOL);
            item.close_code = static_cast<uint16_t>(
                read_be(reinterpret_cast<const unsigned char*>(item.data.data()), 2));
            item.data.erase(0, 2);
            if (!is_valid_utf8(item.data)) return fail(error::bad_close_payload, CLOSE_PROTOCOL);
        }
        step.item = std::move(item);
        return step;
    }
}

std::string ws_encode_frame(WsOpcode op, std::string_view payload) {
    const size_t n = payload.size();
    std::string frame;
    frame.reserve(n + 10);
    // FIN is always set and no mask is added, since server frames go out unmasked.
    frame.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(op)));
    // Lengths 0 to 125 fit the second byte, lengths up to 65535 use the 16-bit form and larger
    // ones the 64-bit form, both big-endian.
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>(static_cast<uint64_t>(n) >> shift));
    }
    frame.append(payload);
    return frame;
}

std::string ws_close_frame(uint16_t code) {
    // The code goes out big-endian, with no reason text.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return ws_encode_frame(WsOpcode::close, std::string_view(payload, 2));
}

std::string ws_close_answer(std::optional<uint16_t> received) {
    // A close without a code is answered with 1000, and an invalid code with 1002.
    if (!received) return ws_close_frame(CLOSE_NORMAL);
    return ws_close_frame(is_valid_close_code(*received) ? *received : CLOSE_PROTOCOL);
}

std::optional<WsRefusal> ws_check_upgrade(const WsRequest& req) {
    auto refuse = [](error e, unsigned status = 400) {
        return WsRefusal{status, make_error_code(e)};
    };
    // The checks follow Beast's order, so the first failing rule picks the error; version 11 means
    // HTTP/1.1.
    if (req.version() != 11) return refuse(error::bad_http_version);
    if (req.method() != http::verb::get) return refuse(error::bad_method);
    if (req.find(http::field::host) == req.end()) return refuse(error::no_host);
    auto connection = req.find(http::field::connection);
    if (connection == req.end()) return refuse(error::no_connection);
    if (!http::token_list{connection->value()}.exists("upgrade"))
        return refuse(error::no_connection_upgrade);
    auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end()) return refuse(error::no_upgrade);
    if (!http::token_list{upgrade->value()}.exists("websocket"))
        return refuse(error::no_upgrade_websocket);
    auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return refuse(error::no_sec_key);
    // A key longer than 24 characters, the Base64 length of 16 bytes, is refused; a shorter one
    // passes this check.
    if (key->value().size() > 24) return refuse(error::bad_sec_key);
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return refuse(error::no_sec_version);
    // Only a wrong version gets 426; every other refusal is 400.
    if (version->value() != "13") return refuse(error::bad_sec_version, 426);
    return std::nullopt;
}

std::string ws_accept_key(std::string_view key) {
    // As RFC 6455 specifies, the key is joined with the protocol's fixed GUID, hashed with SHA-1
    // and returned Base64-encoded.
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tavori
