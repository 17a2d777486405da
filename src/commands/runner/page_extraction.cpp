/*
 * Finds values in a live-room page's text with three RE2 patterns, each compiled on first use,
 * that match the escaped quotes of JSON held in a script string. page_marks_ended decides which
 * patterns extract_page_values runs: only the streamer pattern when the marker is present,
 * otherwise the unique id pattern and then the room pattern. room_text then turns a captured
 * fragment into text with plain quotes.
 */
#include "commands/runner/page_extraction.h"

#include <re2/re2.h>

namespace tavori {

namespace {

// The page's data is JSON inside a quoted script string, so its quotes arrive as \".
constexpr std::string_view ENDED_MARKER = R"(status\":4)";

// These options are shared by all three patterns. Because log_errors is off, a pattern that fails
// to compile is reported only through re.ok() in first_capture.
RE2::Options pattern_options() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(int64_t{64} << 20);  // keeps the DFA on multi-megabyte pages
    return options;
}

// Compiled once; matching with one RE2 from many threads is safe.
const RE2& room_pattern() {
    // The lazy group stops at the first ,\"toolbar_data after the room key. For example,
    // roomInfo\":{\"room\":{\"id\":1},\"toolbar_data yields {\"id\":1}. RE2's '.' does not match a
    // newline by default, so a record that spans a line break has no match.
    static const RE2 re(R"(roomInfo\\":\{\\"room\\":(.*?),\\"toolbar_data)", pattern_options());
    return re;
}
const RE2& unique_id_pattern() {
    static const RE2 re(R"(user_unique_id\\":\\"(.*?)\\"})", pattern_options());
    return re;
}
const RE2& streamer_pattern() {
    static const RE2 re(R"(anchor\\":(.*?),\\"open_id_str)", pattern_options());
    return re;
}

// PartialMatch searches anywhere in the text and fills capture with group 1 of the leftmost match.
// The capture points into text and is copied out before returning. what only names the value in
// the failure message.
Result<std::string> first_capture(const RE2& re, std::string_view text, const char* what) {
    re2::StringPiece capture;
    if (!re.ok()) return fail(std::string("pattern does not compile: ") + what);
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture))
        return fail(std::string("no ") + what + " in the page");
    return std::string(capture);
}

}  // namespace

bool page_marks_ended(std::string_view text) {
    return text.find(ENDED_MARKER) != std::string_view::npos;
}

// In the live branch the unique id is searched first, so a page missing both values reports the
// id. In the ended branch unique_id is left empty.
Result<PageValues> extract_page_values(std::string_view text, bool ended) {
    PageValues values;
    if (ended) {
        auto room = first_capture(streamer_pattern(), text, "streamer record");
        if (!room) return tl::unexpected(room.error());
        values.room = std::move(*room);
        return values;
    }
    auto id = first_capture(unique_id_pattern(), text, "unique id");
    if (!id) return tl::unexpected(id.error());
    auto room = first_capture(room_pattern(), text, "room record");
    if (!room) return tl::unexpected(room.error());
    values.unique_id = std::move(*id);
    values.room = std::move(*room);
    return values;
}

// Only a backslash directly followed by a double quote is collapsed; any other backslash is kept.
// For example, {\"a\":1 becomes {"a":1}.
std::string room_text(std::string_view room) {
    std::string out;
    out.reserve(room.size() + 1);
    const std::string appended = std::string(room) + "}";
    for (size_t i = 0; i < appended.size(); ++i) {
        if (appended[i] == '\\' && i + 1 < appended.size() && appended[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += appended[i];
        }
    }
    return out;
}

}  // namespace tavori
