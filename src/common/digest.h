#pragma once
// Digests and encodings over OpenSSL EVP. Digests give raw bytes; *_hex give
// lower-case hexadecimal.
#include <optional>
#include <string>
#include <string_view>

namespace tavori {

[[nodiscard]] std::string md5(std::string_view data);
[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view message);

[[nodiscard]] std::string to_hex_lower(std::string_view bytes);
[[nodiscard]] std::string md5_hex(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// RFC 4648 standard alphabet ("+", "/") with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict: padded length, no white space, zero trailing bits; nullopt otherwise.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// A random version-4 UUID, 36 lower-case characters with hyphens.
[[nodiscard]] std::string uuid_v4();

}  // namespace tavori
