/*
 * Computes MD5 and SHA-256 digests and HMAC-SHA256 with OpenSSL's one-shot calls, hex and Base64
 * with libsodium, and random UUID strings with Boost. Each digest returns raw bytes, and the _hex
 * variants pass them through to_hex_lower. An OpenSSL failure throws std::runtime_error, while
 * malformed Base64 yields nullopt instead.
 */
#include "common/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>

namespace tavori {
namespace {

std::string evp_digest(const EVP_MD* md, std::string_view data) {
    // EVP_MAX_MD_SIZE fits any digest, and len receives the real size: 16 bytes for MD5, 32 for
    // SHA-256.
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

std::string md5(std::string_view data) {
    return evp_digest(EVP_md5(), data);
}
std::string sha256(std::string_view data) {
    return evp_digest(EVP_sha256(), data);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    // len receives the MAC length, 32 bytes for SHA-256, and the result is cut to it.
    size_t len = 0;
    // HMAC hashes keys longer than the block size first, as RFC 2104 asks.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   out.data(), out.size(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string to_hex_lower(std::string_view bytes) {
    // sodium_bin2hex writes two characters per byte plus a terminating NUL, so the buffer has one
    // extra byte that pop_back removes. For example, 3 bytes give 7 characters, which become 6.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    hex.pop_back();
    return hex;
}

std::string md5_hex(std::string_view data) {
    return to_hex_lower(md5(data));
}
std::string sha256_hex(std::string_view data) {
    return to_hex_lower(sha256(data));
}

std::string base64_encode(std::string_view bytes) {
    constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length includes the terminating NUL. For example, 4 bytes encode to 8 padded
    // characters, so 9 are allocated and one is popped.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), VARIANT);
    text.pop_back();  // the terminating NUL
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // This is an upper bound: every 4 characters decode to at most 3 bytes, and the spare 3 cover
    // a length that is not a multiple of 4. For 8 characters the buffer holds 9 bytes, and it is
    // then cut to the decoded length.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // No characters to ignore and no end pointer: every character must belong to the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string uuid_v4() {
    // One generator per thread: it holds the system's random source open.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

}  // namespace tavori
