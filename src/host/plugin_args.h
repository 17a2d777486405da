/*
 * Turns members of a command's JSON arguments into typed values and builds the argument-error
 * answers. An optional member comes back as an empty optional when absent or null, and as an error
 * text when mistyped; callers pass that text on to bad_args. Resource ids and byte arrays have
 * their own readers, and bytes_value turns bytes back into JSON.
 */
#pragma once
// Reading a command's JSON arguments, with the bridge's argument-error texts.
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

[[nodiscard]] inline Answer bad_args(std::string_view cmd, std::string_view key,
                                     std::string_view reason) {
    // For cmd "open", key "options" and reason "expected an object", the text is "invalid args
    // `options` for command `open`: expected an object".
    return answer_error(Json("invalid args `" + std::string(key) + "` for command `" +
                             std::string(cmd) + "`: " + std::string(reason)));
}

// The member at key when it has the type; nothing when absent or null; an error text when mistyped.
template <class T>
[[nodiscard]] tl::expected<std::optional<T>, std::string> opt_arg(const Json& args,
                                                                  std::string_view key) {
    // Arguments that are not an object are read as if every member were absent.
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
            // Rejects a negative integer for an unsigned T, e.g. -1 for uint64_t, instead of
            // letting it wrap.
            if constexpr (std::is_unsigned_v<T>)
                if (!it->is_number_unsigned() && it->template get<int64_t>() < 0)
                    return tl::unexpected(std::string("expected an unsigned integer"));
        }
        return std::optional<T>(it->get<T>());
    } catch (const nlohmann::json::exception&) {
        // Any library type error raised while converting becomes this one text.
        return tl::unexpected(std::string("mistyped value"));
    }
}

// A resource id: a non-negative integer.
[[nodiscard]] inline std::optional<uint64_t> rid_arg(const Json& args) {
    auto it = args.find("rid");
    // Absent, non-integer and negative ids all give nothing, so the caller cannot tell these cases
    // apart.
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
    return it->get<uint64_t>();
}

// Bytes sent as an array of integers 0..255.
[[nodiscard]] inline tl::expected<std::string, std::string> bytes_arg(const Json& args,
                                                                      std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array())
        return tl::unexpected(std::string("expected an array of bytes"));
    std::string out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        // Each element must be an integer in 0..255. A single 256, -1, 1.5 or "a" fails the whole
        // array.
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
            return tl::unexpected(std::string("expected an array of bytes"));
        out.push_back(static_cast<char>(b.get<int64_t>()));
    }
    return out;
}

[[nodiscard]] inline Json bytes_value(std::string_view bytes) {
    Json out = Json::array();
    // Iterating as unsigned char keeps byte 0xFF as 255 rather than -1.
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

}  // namespace host
