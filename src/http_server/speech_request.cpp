/*
 * Decodes the GET /generateAudio query into a SpeechRequest. form_urlencoded_parse splits and
 * decodes the raw query into ordered key/value pairs, and speech_request_field_visitor maps each
 * key to a field. speech_request_visit_map fills the fields in that order, parsing each number to
 * its field's exact width and failing on the first duplicate or bad value. Fields that are absent
 * keep the defaults of SpeechRequest.
 */
#include "http_server/speech_request.h"

#include <charconv>

#include "common/text.h"

namespace tavori {
namespace {

// Decimal of the field's width: optional sign ("-" only when signed), then digits. By hand
// around from_chars: it takes no "+", and a stray character must win over the range.
template <class Int>
tl::expected<Int, std::string> parse_integer(std::string_view s) {
    // An empty value, as from "speed=" or a bare "speed", fails here rather than reading as zero.
    if (s.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    auto invalid = [] { return tl::unexpected(std::string("invalid digit found in string")); };
    // One leading "+" is dropped by hand. "+-5" is rejected, and a lone "+" leaves an empty string
    // that from_chars rejects as invalid.
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.starts_with('-')) return invalid();
    }
    Int value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The stray-character test comes before the range test, so "999x" for an 8-bit field reports
    // an invalid digit, not an overflow; for unsigned types a leading "-" is also an invalid
    // digit.
    if (ec == std::errc::invalid_argument || end != s.data() + s.size()) return invalid();
    // The sign picks the wording: for int8_t, "-200" is too small and "300" is too large.
    if (ec == std::errc::result_out_of_range)
        return tl::unexpected(std::string(s[0] == '-' ? "number too small to fit in target type"
                                                      : "number too large to fit in target type"));
    return value;
}

}  // namespace

QueryPairs form_urlencoded_parse(std::string_view query) {
    QueryPairs pairs;
    size_t start = 0;
    // The <= bound runs one more pass for the piece after the last "&"; start then moves past the
    // end, which stops the loop.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        // Empty pieces are skipped: "a=1&&b" yields ("a","1") and ("b",""), and an empty query
        // yields no pairs.
        if (!piece.empty()) {
            // Only the first "=" splits, so "text=a=b" keeps "a=b" as the value.
            size_t eq = piece.find('=');
            std::string_view key = piece.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(utf8_lossy(percent_decode(key, true)),
                               utf8_lossy(percent_decode(value, true)));
        }
        start = amp + 1;
    }
    return pairs;
}

SpeechField speech_request_field_visitor(std::string_view key) {
    if (key == "text") return SpeechField::text;
    if (key == "file") return SpeechField::file;
    if (key == "role") return SpeechField::role;
    if (key == "speed") return SpeechField::speed;
    if (key == "volume") return SpeechField::volume;
    if (key == "emotion_category") return SpeechField::emotion_category;
    if (key == "emotion_intensity") return SpeechField::emotion_intensity;
    return SpeechField::ignore;
}

tl::expected<SpeechRequest, std::string> speech_request_visit_map(const QueryPairs& pairs) {
    std::optional<std::string> text, file, emotion_category;
    std::optional<int32_t> role;
    std::optional<int8_t> speed, volume;
    std::optional<uint8_t> emotion_intensity;

    for (const auto& pair : pairs) {
        // Named references, not a structured binding: clang 14 cannot capture those.
        const std::string& key = pair.first;
        const std::string& value = pair.second;
        // Only known fields are checked for repeats, and even an identical second value fails;
        // ignored keys may repeat freely.
        auto duplicate = [&key] { return tl::unexpected("duplicate field `" + key + "`"); };
        auto take_text = [&](std::optional<std::string>& slot) -> tl::expected<void, std::string> {
            if (slot) return duplicate();
            slot = value;
            return {};
        };
        // The parse width comes from the slot's optional type: speed and volume take -128..127,
        // emotion_intensity takes 0..255 and role takes the int32_t range, so "speed=200" fails as
        // too large.
        auto take_int = [&](auto& slot) -> tl::expected<void, std::string> {
            if (slot) return duplicate();
            auto n =
                parse_integer<typename std::remove_reference_t<decltype(slot)>::value_type>(value);
            if (!n) return tl::unexpected(n.error());
            slot = *n;
            return {};
        };
        tl::expected<void, std::string> step;
        switch (speech_request_field_visitor(key)) {
            case SpeechField::text:
                step = take_text(text);
                break;
            case SpeechField::file:
                step = take_text(file);
                break;
            case SpeechField::emotion_category:
                step = take_text(emotion_category);
                break;
            case SpeechField::role:
                step = take_int(role);
                break;
            case SpeechField::speed:
                step = take_int(speed);
                break;
            case SpeechField::volume:
                step = take_int(volume);
                break;
            case SpeechField::emotion_intensity:
                step = take_int(emotion_intensity);
                break;
            case SpeechField::ignore:
                break;
        }
        // The first failing pair stops the walk, so later pairs are never examined.
        if (!step) return tl::unexpected(step.error());
    }

    // Numeric and category fields are copied only when present; otherwise the struct keeps
    // emotion_category "neutral", emotion_intensity 100 and zeros for the rest.
    SpeechRequest r;
    r.text = std::move(text);
    r.file = std::move(file);
    if (role) r.role = *role;
    if (speed) r.speed = *speed;
    if (volume) r.volume = *volume;
    if (emotion_category) r.emotion_category = std::move(*emotion_category);
    if (emotion_intensity) r.emotion_intensity = *emotion_intensity;
    return r;
}

tl::expected<SpeechRequest, std::string> speech_request_from_query(std::string_view query) {
    return speech_request_visit_map(form_urlencoded_parse(query));
}

}  // namespace tavori
