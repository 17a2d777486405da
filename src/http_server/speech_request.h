#pragma once
// The query record of GET /generateAudio and its form-urlencoded decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavori {

struct SpeechRequest {
    std::optional<std::string> text;
    std::optional<std::string> file;
    int32_t role = 0;
    int8_t speed = 0;
    int8_t volume = 0;
    std::string emotion_category = "neutral";
    uint8_t emotion_intensity = 100;
};

enum class SpeechField {
    text,
    file,
    role,
    speed,
    volume,
    emotion_category,
    emotion_intensity,
    ignore
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing as the WHATWG URL Standard gives it:
// "&" pieces, first "=", "+" as space, percent-decoding, UTF-8 with U+FFFD.
[[nodiscard]] QueryPairs form_urlencoded_parse(std::string_view query);

// Exact, case-sensitive key match; every other key is ignored.
[[nodiscard]] SpeechField speech_request_field_visitor(std::string_view key);

// Pairs in query order; the failure text of the first failing pair.
[[nodiscard]] tl::expected<SpeechRequest, std::string> speech_request_visit_map(
    const QueryPairs& pairs);

[[nodiscard]] tl::expected<SpeechRequest, std::string> speech_request_from_query(
    std::string_view query);

}  // namespace tavori
