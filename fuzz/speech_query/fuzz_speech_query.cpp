// The "/generateAudio" query decoder: any query decodes to a record or to one
// of the decoder's failure texts, and a record survives being encoded again.
#include <string>

#include "common/text.h"
#include "fuzz_check.h"
#include "http_server/speech_request.h"

namespace {

// Percent-encodes every byte, unreserved ones too, as an uppercase %XX pair, so any text,
// including one holding '&', '=', '+' or NUL, reaches the decoder again as exactly its own bytes;
// "a&" becomes "%61%26".
std::string encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        // High nibble first, then low: the byte 0xC3 gives 'C' and then '3'.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Only the decoder's failure texts listed here are accepted; a duplicate-field text must begin
// with "duplicate field `" and end with a backquote.
bool known_failure(const std::string& text) {
    return text == "cannot parse integer from empty string" ||
           text == "invalid digit found in string" ||
           text == "number too large to fit in target type" ||
           text == "number too small to fit in target type" ||
           (text.rfind("duplicate field `", 0) == 0 && text.back() == '`');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view query = fuzz::as_text(data, size);
    // The form parser must hand out valid UTF-8 keys and values, whatever bytes the query holds.
    for (const auto& [key, value] : tavori::form_urlencoded_parse(query)) {
        FUZZ_CHECK(tavori::is_valid_utf8(key) && tavori::is_valid_utf8(value));
    }
    auto decoded = tavori::speech_request_from_query(query);
    if (!decoded) {
        FUZZ_CHECK(known_failure(decoded.error()));
        return 0;
    }
    const tavori::SpeechRequest& r = *decoded;
    if (r.text) FUZZ_CHECK(tavori::is_valid_utf8(*r.text));
    if (r.file) FUZZ_CHECK(tavori::is_valid_utf8(*r.file));
    FUZZ_CHECK(tavori::is_valid_utf8(r.emotion_category));

    // Rebuilds a query from the decoded record: numbers go through std::to_string, texts are
    // percent-encoded, and text and file are added only when present, so decoding it must give
    // back an equal record.
    std::string again = "role=" + std::to_string(r.role) + "&speed=" + std::to_string(r.speed) +
                        "&volume=" + std::to_string(r.volume) +
                        "&emotion_intensity=" + std::to_string(r.emotion_intensity) +
                        "&emotion_category=" + encode(r.emotion_category);
    if (r.text) again += "&text=" + encode(*r.text);
    if (r.file) again += "&file=" + encode(*r.file);
    auto round = tavori::speech_request_from_query(again);
    FUZZ_CHECK(round.has_value());
    FUZZ_CHECK(round->text == r.text && round->file == r.file && round->role == r.role &&
               round->speed == r.speed && round->volume == r.volume &&
               round->emotion_category == r.emotion_category &&
               round->emotion_intensity == r.emotion_intensity);
    return 0;
}
