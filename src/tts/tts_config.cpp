/*
 * Reads TtsConfig from JSON in either of two shapes. tts_config_from_value sends an object to
 * tts_config_visit_map and an array to tts_config_visit_seq, and fails on anything else. Each
 * field is checked with string_member, so every failure is a plain text message built by
 * invalid_type and unexpected_text.
 */
#include "tts/tts_config.h"

#include <optional>

#include "common/text.h"

namespace tavori {
namespace {

// Names a JSON value's kind for an error message, adding the value itself for scalars. For
// example, 5 gives "integer `5`" and an object gives just "map"; unlisted kinds such as binary
// give "value".
std::string unexpected_text(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + quoted_text(v.get<std::string>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

tl::expected<std::string, std::string> string_member(const nlohmann::json& v) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

}  // namespace

TtsConfigField tts_config_field_visitor(std::string_view key) {
    if (key == "secret_id") return TtsConfigField::secret_id;
    if (key == "secret_key") return TtsConfigField::secret_key;
    return TtsConfigField::ignore;
}

std::string_view tts_config_expecting() {
    return "struct TtsConfig";
}

tl::expected<TtsConfig, std::string> tts_config_visit_map(const nlohmann::json& object) {
    // A parsed JSON object holds each key once, so a repeated member cannot reach here.
    std::optional<std::string> id, key;
    // Members other than secret_id and secret_key are skipped without their values being checked.
    for (const auto& [name, value] : object.items()) {
        auto field = tts_config_field_visitor(name);
        if (field == TtsConfigField::ignore) continue;
        auto& slot = field == TtsConfigField::secret_id ? id : key;
        if (slot) return tl::unexpected("duplicate field `" + name + "`");
        auto s = string_member(value);
        if (!s) return tl::unexpected(s.error());
        slot = std::move(*s);
    }
    // Each field must have been seen once the loop ends; for example, {"secret_id": "a"} fails
    // with "missing field `secret_key`".
    if (!id) return tl::unexpected(std::string("missing field `secret_id`"));
    if (!key) return tl::unexpected(std::string("missing field `secret_key`"));
    return TtsConfig{std::move(*id), std::move(*key)};
}

tl::expected<TtsConfig, std::string> tts_config_visit_seq(const nlohmann::json& array) {
    std::string fields[2];
    // Each slot is checked in order for presence, then type; for example, ["a"] fails at i = 1
    // with "invalid length 1, expected struct TtsConfig with 2 elements".
    for (size_t i = 0; i < 2; ++i) {
        if (i >= array.size())
            return tl::unexpected("invalid length " + std::to_string(i) + ", expected " +
                                  std::string(tts_config_expecting()) + " with 2 elements");
        auto s = string_member(array[i]);
        if (!s) return tl::unexpected(s.error());
        fields[i] = std::move(*s);
    }
    // Extra elements are refused only after both fields have parsed. For example, ["a", "b", "c"]
    // gives "invalid length 3, expected fewer elements in array", while ["a", 5, "c"] fails first
    // on the type of 5.
    if (array.size() > 2)
        return tl::unexpected("invalid length " + std::to_string(array.size()) +
                              ", expected fewer elements in array");
    return TtsConfig{std::move(fields[0]), std::move(fields[1])};
}

tl::expected<TtsConfig, std::string> tts_config_from_value(const nlohmann::json& value) {
    if (value.is_object()) return tts_config_visit_map(value);
    if (value.is_array()) return tts_config_visit_seq(value);
    // For example, the number 7 gives "invalid type: integer `7`, expected struct TtsConfig".
    return tl::unexpected(invalid_type(value, tts_config_expecting()));
}

}  // namespace tavori
