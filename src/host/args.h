#pragma once
// Reading the page's command arguments: one JSON object, camelCase keys, bytes as arrays of
// numbers. Failures read "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

[[nodiscard]] Error arg_error(const char* command, const char* key, const std::string& reason);

[[nodiscard]] Result<std::string> string_arg(const Json& args, const char* key,
                                             const char* command);
[[nodiscard]] Result<uint64_t> unsigned_arg(const Json& args, const char* key, const char* command);
// An array of numbers 0..255.
[[nodiscard]] Result<std::vector<uint8_t>> bytes_arg(const Json& args, const char* key,
                                                     const char* command);
[[nodiscard]] Result<std::vector<uint8_t>> bytes_of(const Json& value, const char* key,
                                                    const char* command);

[[nodiscard]] Json bytes_json(std::span<const uint8_t> bytes);

// The error value the page receives: the error's text.
[[nodiscard]] inline Answer answer_failure(const Error& e) {
    return answer_error(Json(e.message));
}

}  // namespace host
