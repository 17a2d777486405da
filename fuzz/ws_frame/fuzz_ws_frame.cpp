// The relay's reader of client frames: any bytes, in any split, give the same items or the
// same violation, and every item it hands on keeps the protocol's limits.
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "http_server/ws_frame.h"

namespace {

// The outcome of one feed: the items in the order they were handed on, and the violation's
// message, which stays empty when the bytes ran out without one.
struct Run {
    std::vector<tavori::WsIncoming> items;
    std::string error;
};

// Feeds `wire` in pieces of `piece` bytes (0: all at once), keeping unconsumed bytes.
Run feed(std::string_view wire, size_t piece) {
    Run run;
    tavori::WsFrameReader reader;
    reader.message_max = 4096;
    std::string pending;
    size_t pos = 0;
    for (;;) {
        // Piece 0 appends all remaining bytes at once; otherwise at most `piece` bytes go in per
        // pass, so a 10-byte wire with piece 4 arrives as 4, 4 and 2.
        const size_t n = piece == 0 ? wire.size() - pos : std::min(piece, wire.size() - pos);
        pending.append(wire.substr(pos, n));
        pos += n;
        // Drains every complete item from the pending bytes before more are appended; a step
        // giving neither an error nor an item ends the draining.
        for (;;) {
            tavori::WsReadStep step = tavori::ws_read_step(reader, pending);
            FUZZ_CHECK(step.consumed <= pending.size());
            // Only consumed bytes are dropped from the front; a partial frame stays pending and is
            // completed by the next append.
            pending.erase(0, step.consumed);
            if (step.error) {
                FUZZ_CHECK(step.fail_code == 1002 || step.fail_code == 1007 ||
                           step.fail_code == 1009);
                run.error = step.error.message();
                return run;
            }
            if (!step.item) break;
            const tavori::WsIncoming& item = *step.item;
            FUZZ_CHECK(item.data.size() <= reader.message_max);
            if (item.kind == tavori::WsOpcode::text) FUZZ_CHECK(tavori::is_valid_utf8(item.data));
            // Kinds ordered at or after close must carry at most 125 bytes of data.
            if (item.kind >= tavori::WsOpcode::close) FUZZ_CHECK(item.data.size() <= 125);
            FUZZ_CHECK(item.close_code.has_value() == false ||
                       item.kind == tavori::WsOpcode::close);
            run.items.push_back(std::move(*step.item));
        }
        // Returns only once every byte is appended and drained; an empty wire still gets one step
        // on empty pending bytes.
        if (pos == wire.size()) return run;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a piece size from 1 to 16, e.g. 35 gives 1 + 35 % 16 = 4; the remaining
    // bytes are the wire.
    const size_t piece = 1 + data[0] % 16;
    const std::string_view wire = fuzz::as_text(data + 1, size - 1);
    const Run whole = feed(wire, 0);
    const Run split = feed(wire, piece);
    // The whole-input run and the split run must agree on the violation text and on every item's
    // kind, data and close code.
    FUZZ_CHECK(whole.error == split.error);
    FUZZ_CHECK(whole.items.size() == split.items.size());
    for (size_t i = 0; i < whole.items.size(); ++i) {
        FUZZ_CHECK(whole.items[i].kind == split.items[i].kind);
        FUZZ_CHECK(whole.items[i].data == split.items[i].data);
        FUZZ_CHECK(whole.items[i].close_code == split.items[i].close_code);
    }
    return 0;
}
