/*
 * Computes the TC3-HMAC-SHA256 Authorization value for a POST to "/". tc3_canonical_request hashes
 * the body, tc3_string_to_sign hashes that request under a date/service scope, and
 * tc3_authorization signs the result with a key chained through the date and service. The scope
 * date and the header date come from one timestamp, so they always agree.
 */
#include "tts/tc3_signer.h"

#include <ctime>

#include "common/digest.h"

namespace tavori {

// gmtime_r gives the UTC calendar day whatever the local time zone; for example, timestamp 0 gives
// "1970-01-01".
std::string tc3_utc_date(int64_t timestamp) {
    std::time_t t = static_cast<std::time_t>(timestamp);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &utc);
    return std::string(buf, n);
}

std::string tc3_canonical_request(std::string_view host, std::string_view payload) {
    // An empty query string follows the "/" path. Each canonical header line ends in a newline,
    // and one more newline separates them from the signed header list.
    std::string s = "POST\n/\n\n";
    s.append("content-type:").append(TC3_CONTENT_TYPE).append("\nhost:").append(host).append("\n");
    s.append("\n").append(TC3_SIGNED_HEADERS).append("\n").append(sha256_hex(payload));
    return s;
}

std::string tc3_string_to_sign(std::string_view canonical_request, int64_t timestamp,
                               std::string_view service) {
    std::string s = "TC3-HMAC-SHA256\n";
    s.append(std::to_string(timestamp)).append("\n");
    s.append(tc3_utc_date(timestamp)).append("/").append(service).append("/tc3_request\n");
    s.append(sha256_hex(canonical_request));
    return s;
}

std::string tc3_authorization(const Tc3Credentials& credentials, std::string_view host,
                              std::string_view service, std::string_view payload,
                              int64_t timestamp) {
    const std::string date = tc3_utc_date(timestamp);
    const std::string to_sign =
        tc3_string_to_sign(tc3_canonical_request(host, payload), timestamp, service);
    // Each HMAC keys the next: the date under "TC3" plus the secret key, then the service, then
    // "tc3_request"; only the last one signs the string.
    std::string secret_date = hmac_sha256("TC3" + std::string(credentials.secret_key), date);
    std::string secret_service = hmac_sha256(secret_date, service);
    std::string secret_signing = hmac_sha256(secret_service, "tc3_request");
    std::string signature = to_hex_lower(hmac_sha256(secret_signing, to_sign));

    std::string value = "TC3-HMAC-SHA256 Credential=";
    value.append(credentials.secret_id).append("/").append(date).append("/").append(service);
    value.append("/tc3_request, SignedHeaders=").append(TC3_SIGNED_HEADERS);
    value.append(", Signature=").append(signature);
    return value;
}

}  // namespace tavori
