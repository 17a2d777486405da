#pragma once
// Reading the page's command arguments: one JSON object, camelCase keys, bytes as arrays of
// numbers. Failures read "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/host.h"

namespace host {

[[nodiscard]] Error arg_error(std::string_view command, std::string_view key,
                              std::string_view reason);

// The error value the page receives: the error's text.
[[nodiscard]] inline Answer answer_failure(const Error& e) {
    return answer_error(Json(e.message));
}

[[nodiscard]] inline Answer bad_args(std::string_view command, std::string_view key,
                                     std::string_view reason) {
    return answer_failure(arg_error(command, key, reason));
}

// "missing or mistyped key `<key>`"
[[nodiscard]] inline Answer missing_arg(std::string_view command, std::string_view key) {
    return bad_args(command, key, "missing or mistyped key `" + std::string(key) + "`");
}

// Required members: absent or null is "missing key".
[[nodiscard]] Result<std::string> string_arg(const Json& args, const char* key,
                                             const char* command);
[[nodiscard]] Result<uint64_t> unsigned_arg(const Json& args, const char* key, const char* command);

// The member at key when it has the type; nothing when absent or null; the reason when mistyped.
template <class T>
[[nodiscard]] tl::expected<std::optional<T>, std::string> opt_arg(const Json& args,
                                                                  std::string_view key) {
    if (!args.is_object()) return std::optional<T>{};
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>{};
    try {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!it->is_string()) return tl::unexpected(std::string("expected a string"));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!it->is_boolean()) return tl::unexpected(std::string("expected a boolean"));
        } else if constexpr (std::is_integral_v<T>) {
            if (!it->is_number_integer()) return tl::unexpected(std::string("expected an integer"));
            if constexpr (std::is_unsigned_v<T>)
                if (!it->is_number_unsigned() && it->template get<int64_t>() < 0)
                    return tl::unexpected(std::string("expected an unsigned integer"));
        }
        return std::optional<T>(it->get<T>());
    } catch (const nlohmann::json::exception&) {
        return tl::unexpected(std::string("mistyped value"));
    }
}

// Bytes: an array of numbers 0..255. bytes_of reads a value already found under key.
[[nodiscard]] Result<std::vector<uint8_t>> bytes_of(const Json& value, std::string_view key,
                                                    std::string_view command);
[[nodiscard]] Result<std::vector<uint8_t>> bytes_arg(const Json& args, const char* key,
                                                     const char* command);

[[nodiscard]] Json bytes_json(std::span<const uint8_t> bytes);
[[nodiscard]] inline Json bytes_json(std::string_view bytes) {
    return bytes_json(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace host
