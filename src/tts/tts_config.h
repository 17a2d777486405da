#pragma once
// The cloud credentials and their JSON form.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavori {

struct TtsConfig {
    std::string secret_id;
    std::string secret_key;  // only ever used to derive the signing key
};

// {"secret_id": "...", "secret_key": "..."}; other members are ignored.
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_credentials_from_json(
    const nlohmann::json& object);
// ["<id>", "<key>"].
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_credentials_from_array(
    const nlohmann::json& array);

// {"secret_id": "...", "secret_key": "..."} or ["<id>", "<key>"]; otherwise the
// JSON reader's failure text ("missing field `secret_key`", "invalid type: ...").
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_config_from_value(
    const nlohmann::json& value);

}  // namespace tavori
