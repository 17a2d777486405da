/*
 * Tests the WebSocket frame reader, the frame encoder and the handshake accept key. The reader is
 * incremental: ws_read_step takes the reader's state and the bytes buffered so far and reports how
 * many it consumed and either at most one finished item, a protocol error, or nothing when it
 * needs more bytes. feed drives it as a socket would, and the tests check that the outcome does
 * not depend on how the bytes are split. The encoder tests pin the lengths and first bytes of the
 * server's unmasked frames and its close replies.
 */
#include "http_server/ws_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tavori {
namespace {

// A client frame: masked with a fixed key.
std::string client_frame(uint8_t first_byte, std::string_view payload) {
    std::string f(1, static_cast<char>(first_byte));
    const size_t n = payload.size();
    if (n < 126) {
        // Client frames must be masked, so the mask bit 0x80 is set in the length byte.
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        // 126 means a 16-bit length follows and 127 a 64-bit one, each big-endian.
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
    }
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    f.append(key, 4);
    // Each payload byte is XORed with mask byte i % 4.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

struct Outcome {
    std::vector<WsIncoming> items;
    std::string error;
};

// Feeds `wire` in pieces whose sizes come from `piece`, as a socket may deliver it.
template <class Piece>
Outcome feed(std::string_view wire, Piece piece) {
    Outcome out;
    WsFrameReader reader;
    std::string pending;
    size_t pos = 0;
    while (pos < wire.size() || !pending.empty()) {
        if (pos < wire.size()) {
            // A piece is clamped to the bytes that remain.
            const size_t n = std::min(piece(), wire.size() - pos);
            pending.append(wire.substr(pos, n));
            pos += n;
        }
        for (;;) {
            WsReadStep step = ws_read_step(reader, pending);
            // The consumed bytes are dropped before the error check, so the buffer always starts
            // where the reader stopped.
            pending.erase(0, step.consumed);
            if (step.error) {
                out.error = step.error.message();
                return out;
            }
            // No item and no error means the reader needs more bytes.
            if (!step.item) break;
            out.items.push_back(std::move(*step.item));
        }
        // Once every byte has been delivered and drained, stop; an unfinished tail is left
        // unreported.
        if (pos == wire.size()) break;
    }
    return out;
}

TEST(WsFrameReader, SameItemsHoweverTheBytesArrive) {
    const std::string big(70000, 'z');
    // First bytes: 0x81 a final text, 0x01 a text start without FIN, 0x00 and 0x80 its middle and
    // last continuations, 0x89 ping, 0x82 binary, 0x8A pong, 0x88 close.
    const std::string wire = client_frame(0x81, "hello") + client_frame(0x81, "") +
                             client_frame(0x01, "你") + client_frame(0x89, "mid") +  // a ping
                             client_frame(0x00, "好") + client_frame(0x80, "!") +
                             client_frame(0x82, big) + client_frame(0x82, std::string(300, '\0')) +
                             client_frame(0x8A, "") +
                             client_frame(0x88,
                                          "\x0f\xa1"
                                          "bye") +
                             client_frame(0x88, "");
    std::mt19937 rng(7);
    // The same wire is fed whole, one byte at a time, and in seeded random pieces of 1 to 200
    // bytes.
    const Outcome whole = feed(wire, [&] { return wire.size(); });
    const Outcome bytes = feed(wire, [] { return size_t{1}; });
    const Outcome random = feed(wire, [&] { return size_t{1} + rng() % 200; });
    ASSERT_EQ(whole.error, "");
    // Eleven frames give nine items because the three text fragments join into one message.
    ASSERT_EQ(whole.items.size(), 9u);
    EXPECT_EQ(whole.items[0].data, "hello");
    EXPECT_EQ(whole.items[1].data, "");
    EXPECT_EQ(whole.items[2].kind, WsOpcode::ping);  // between the fragments of a text
    EXPECT_EQ(whole.items[3].data, "你好!");
    EXPECT_EQ(whole.items[4].data, big);
    EXPECT_EQ(whole.items[5].kind, WsOpcode::binary);
    EXPECT_EQ(whole.items[6].kind, WsOpcode::pong);
    // A close payload starts with a big-endian two-byte code before the reason; an empty close has
    // no code.
    EXPECT_EQ(whole.items[7].close_code, 4001);
    EXPECT_EQ(whole.items[7].data, "bye");
    EXPECT_EQ(whole.items[8].close_code, std::nullopt);
    for (const Outcome* other : {&bytes, &random}) {
        ASSERT_EQ(other->error, "");
        ASSERT_EQ(other->items.size(), whole.items.size());
        for (size_t i = 0; i < whole.items.size(); ++i) {
            EXPECT_EQ(other->items[i].kind, whole.items[i].kind);
            EXPECT_EQ(other->items[i].data, whole.items[i].data);
            EXPECT_EQ(other->items[i].close_code, whole.items[i].close_code);
        }
    }
}

TEST(WsFrameReader, ViolationsFoundWhateverTheSplit) {
    // A text split inside a multi-byte character is fine; a broken one is not.
    EXPECT_EQ(
        feed(client_frame(0x01, "\xe4\xbd") + client_frame(0x80, "\xa0"), [] { return size_t{1}; })
            .items.at(0)
            .data,
        "你");
    const Outcome broken =
        feed(client_frame(0x01, "\xe4\xbd") + client_frame(0x80, "A"), [] { return size_t{1}; });
    EXPECT_EQ(broken.error, "The WebSocket frame payload was not valid utf8");
    // A message over the limit is refused from its header, before its payload comes.
    WsFrameReader reader;
    reader.message_max = 1000;
    // The first 8 bytes are the first byte, the 126 marker, two length bytes and the 4 mask bytes,
    // with no payload.
    const std::string head = client_frame(0x82, std::string(1001, 'x')).substr(0, 8);
    WsReadStep step = ws_read_step(reader, head);
    EXPECT_EQ(step.error.message(), "The WebSocket message exceeded the locally configured limit");
    // 1009 is the WebSocket close code for a message that is too big.
    EXPECT_EQ(step.fail_code, 1009);
}

TEST(WsFrameEncoder, LengthForms) {
    for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
        const std::string frame = ws_encode_frame(WsOpcode::text, std::string(n, 'a'));
        // Server frames are unmasked, so the header is 2, 4 or 10 bytes by the same length
        // thresholds.
        const size_t head = n < 126 ? 2 : n < 65536 ? 4 : 10;
        ASSERT_EQ(frame.size(), head + n) << n;
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
        EXPECT_EQ(static_cast<uint8_t>(frame[1]), n < 126 ? n : n < 65536 ? 126 : 127);
    }
    EXPECT_EQ(ws_close_answer(std::nullopt), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_EQ(ws_close_answer(1005), std::string("\x88\x02\x03\xea", 4));  // answered 1002
    EXPECT_EQ(ws_close_answer(4001), std::string("\x88\x02\x0f\xa1", 4));
}

TEST(WsHandshake, AcceptKeyOfTheRfcExample) {
    // The accept value is the base64 of the SHA-1 of the client key joined with the fixed
    // WebSocket GUID, and this is the standard's sample pair.
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tavori
