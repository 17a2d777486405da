/*
 * Reads typed members out of the page's argument object, turning every mismatch into the shared
 * arg_error text; bytes_json builds the reverse, a byte span as a JSON array of numbers.
 */
#include "host/args.h"

namespace host {

Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return Error{0, "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                        "`: " + std::string(reason)};
}

Result<std::string> string_arg(const Json& args, const char* key, const char* command) {
    auto it = args.find(key);
    // A null member counts as absent, so {"name": null} fails with "missing key".
    if (it == args.end() || it->is_null())
        return tl::unexpected(arg_error(command, key, "missing key"));
    if (!it->is_string()) return tl::unexpected(arg_error(command, key, "expected a string"));
    return it->get<std::string>();
}

Result<uint64_t> unsigned_arg(const Json& args, const char* key, const char* command) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return tl::unexpected(arg_error(command, key, "missing key"));
    // Floats such as 1.0 fail the integer test; a signed integer passes only when it is 0 or
    // above.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0))
        return tl::unexpected(arg_error(command, key, "expected an unsigned integer"));
    return it->get<uint64_t>();
}

Result<std::vector<uint8_t>> bytes_of(const Json& value, std::string_view key,
                                      std::string_view command) {
    if (!value.is_array())
        return tl::unexpected(arg_error(command, key, "expected an array of bytes"));
    std::vector<uint8_t> out;
    out.reserve(value.size());
    for (const auto& b : value) {
        // Each element must be an integer from 0 to 255: [0, 255] reads, while [256] or [-1] fails
        // the whole array.
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
            return tl::unexpected(arg_error(command, key, "expected an array of bytes"));
        out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return out;
}

Result<std::vector<uint8_t>> bytes_arg(const Json& args, const char* key, const char* command) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return tl::unexpected(arg_error(command, key, "missing key"));
    return bytes_of(*it, key, command);
}

Json bytes_json(std::span<const uint8_t> bytes) {
    Json out = Json::array();
    // The array is reserved in place through its underlying vector before the pushes.
    out.get_ref<Json::array_t&>().reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(b);
    return out;
}

}  // namespace host
