#pragma once
// JSON from outside the program (files, the cloud, the page, other processes): parsed with a
// nesting limit, since copying, printing and comparing a value recurse once per level.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace tavori {

// Deeper values are refused like a syntax error; 512 is far beyond any document we read.
inline constexpr int JSON_MAX_DEPTH = 512;

// The parsed value, or a discarded value (`is_discarded()`) for text that is not JSON or
// nests arrays and objects deeper than JSON_MAX_DEPTH. Never throws.
[[nodiscard]] nlohmann::json parse_json(std::string_view text);
[[nodiscard]] nlohmann::ordered_json parse_ordered_json(std::string_view text);

// A settings store: a file holding one JSON object. nullopt when there is no such file; a
// failure when it cannot be read (Error.code the errno) or holds anything but an object.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> read_store_file(
    const std::filesystem::path& file);

}  // namespace tavori
