#include "common/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>

namespace tavori {
namespace {

std::string evp_digest(const EVP_MD* md, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

constexpr char HEX[] = "0123456789abcdef";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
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
    size_t len = 0;
    // HMAC hashes keys longer than the block size first, as RFC 2104 asks.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   out.data(), out.size(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string to_hex_lower(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        s.push_back(HEX[b >> 4]);
        s.push_back(HEX[b & 15]);
    }
    return s;
}

std::string md5_hex(std::string_view data) {
    return to_hex_lower(md5(data));
}
std::string sha256_hex(std::string_view data) {
    return to_hex_lower(sha256(data));
}

std::string base64_encode(std::string_view bytes) {
    std::string s;
    s.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        s.push_back(B64[v >> 18]);
        s.push_back(B64[(v >> 12) & 63]);
        s.push_back(B64[(v >> 6) & 63]);
        s.push_back(B64[v & 63]);
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = at(i) << 16;
        if (rest == 2) v |= at(i + 1) << 8;
        s.push_back(B64[v >> 18]);
        s.push_back(B64[(v >> 12) & 63]);
        s.push_back(rest == 2 ? B64[(v >> 6) & 63] : '=');
        s.push_back('=');
    }
    return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            int d = b64_value(text[i + k]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        if (pad == 2) {
            if (v & 0xF) return std::nullopt;  // bits that no byte carries must be zero
            out.push_back(static_cast<char>(v >> 4));
        } else if (pad == 1) {
            if (v & 0x3) return std::nullopt;
            out.push_back(static_cast<char>(v >> 10));
            out.push_back(static_cast<char>((v >> 2) & 0xFF));
        } else {
            out.push_back(static_cast<char>(v >> 16));
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
            out.push_back(static_cast<char>(v & 0xFF));
        }
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(HEX[b[i] >> 4]);
        s.push_back(HEX[b[i] & 15]);
    }
    return s;
}

}  // namespace tavori
