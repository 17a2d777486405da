#pragma once
// Tencent Cloud API 3.0 request signing (TC3-HMAC-SHA256) for a JSON POST to "/".
#include <cstdint>
#include <string>
#include <string_view>

namespace tavori {

inline constexpr std::string_view TC3_CONTENT_TYPE = "application/json; charset=utf-8";
inline constexpr std::string_view TC3_SIGNED_HEADERS = "content-type;host";

struct Tc3Credentials {
    std::string_view secret_id;
    std::string_view secret_key;
};

// "%Y-%m-%d" of a Unix timestamp in UTC.
[[nodiscard]] std::string tc3_utc_date(int64_t timestamp);
[[nodiscard]] std::string tc3_canonical_request(std::string_view host, std::string_view payload);
[[nodiscard]] std::string tc3_string_to_sign(std::string_view canonical_request, int64_t timestamp,
                                             std::string_view service);
// The Authorization header value.
[[nodiscard]] std::string tc3_authorization(const Tc3Credentials& credentials,
                                            std::string_view host, std::string_view service,
                                            std::string_view payload, int64_t timestamp);

}  // namespace tavori
