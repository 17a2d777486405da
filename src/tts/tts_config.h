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

enum class TtsConfigField { secret_id, secret_key, ignore };

[[nodiscard]] TtsConfigField tts_config_field_visitor(std::string_view key);
// The expected-type text of the failure texts.
[[nodiscard]] std::string_view tts_config_expecting();
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_config_visit_map(
    const nlohmann::json& object);
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_config_visit_seq(
    const nlohmann::json& array);

// {"secret_id": "...", "secret_key": "..."} or ["<id>", "<key>"]; otherwise the
// JSON reader's failure text ("missing field `secret_key`", "invalid type: ...").
[[nodiscard]] tl::expected<TtsConfig, std::string> tts_config_from_value(
    const nlohmann::json& value);

}  // namespace tavori
