#include "tts/tts_config.h"

#include <optional>

#include "common/text.h"

namespace tavori {
namespace {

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

// The type the failure texts say was expected.
constexpr std::string_view TTS_CONFIG_TYPE = "struct TtsConfig";

}  // namespace

tl::expected<TtsConfig, std::string> tts_credentials_from_json(const nlohmann::json& object) {
    // A parsed JSON object holds each key once, so a repeated member cannot reach here.
    std::optional<std::string> id, key;
    for (const auto& [name, value] : object.items()) {
        if (name != "secret_id" && name != "secret_key") continue;
        auto& slot = name == "secret_id" ? id : key;
        if (slot) return tl::unexpected("duplicate field `" + name + "`");
        auto s = string_member(value);
        if (!s) return tl::unexpected(s.error());
        slot = std::move(*s);
    }
    if (!id) return tl::unexpected(std::string("missing field `secret_id`"));
    if (!key) return tl::unexpected(std::string("missing field `secret_key`"));
    return TtsConfig{std::move(*id), std::move(*key)};
}

tl::expected<TtsConfig, std::string> tts_credentials_from_array(const nlohmann::json& array) {
    std::string fields[2];
    for (size_t i = 0; i < 2; ++i) {
        if (i >= array.size())
            return tl::unexpected("invalid length " + std::to_string(i) + ", expected " +
                                  std::string(TTS_CONFIG_TYPE) + " with 2 elements");
        auto s = string_member(array[i]);
        if (!s) return tl::unexpected(s.error());
        fields[i] = std::move(*s);
    }
    if (array.size() > 2)
        return tl::unexpected("invalid length " + std::to_string(array.size()) +
                              ", expected fewer elements in array");
    return TtsConfig{std::move(fields[0]), std::move(fields[1])};
}

tl::expected<TtsConfig, std::string> tts_config_from_value(const nlohmann::json& value) {
    if (value.is_object()) return tts_credentials_from_json(value);
    if (value.is_array()) return tts_credentials_from_array(value);
    return tl::unexpected(invalid_type(value, TTS_CONFIG_TYPE));
}

}  // namespace tavori
