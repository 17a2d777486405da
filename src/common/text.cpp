/*
 * Implements the shared text helpers on ICU. UTF-8 is walked with the U8_NEXT and U8_PREV macros,
 * which yield a negative code point for a malformed sequence, while case mapping and lossy
 * decoding go through icu::UnicodeString. The whitespace test is a fixed list and the printability
 * test a general-category check; trimming and quoting build on them.
 */
#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

namespace tavori {
namespace {

// Space alone among the separators prints; every other space separator, such as U+00A0 or U+3000,
// is escaped by quoted_text.
bool prints(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The run U+2000 to U+200A holds the remaining White_Space characters.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes the code point starting at i; returns its length (at least 1).
int32_t decode_at(std::string_view s, int32_t i, UChar32& c) {
    int32_t j = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
    return j - i;
}

// Start of the last code point that ends at `end`.
int32_t last_start(std::string_view s, int32_t end) {
    int32_t i = end;
    UChar32 c;
    // U8_PREV steps i back over one code point without going below 0; only the new position is
    // wanted.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    (void)c;
    return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    int32_t begin = 0;
    int32_t end = static_cast<int32_t>(text.size());
    while (begin < end) {
        UChar32 c;
        int32_t n = decode_at(text, begin, c);
        // A malformed sequence (c < 0) stops trimming like any non-space character. Example: E3 80
        // 80 20 61 62 20 (U+3000, space, "ab", space) trims to begin 4, end 6, giving "ab".
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin += n;
    }
    while (end > begin) {
        int32_t start = last_start(text, end);
        UChar32 c;
        decode_at(text, start, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = start;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, n, c);
        // Stops at the first malformed sequence; an empty input is valid.
        if (c < 0) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid input is copied as it is, without ICU's round trip through UTF-16.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // ICU substitutes U+FFFD per maximal subpart, as the WHATWG decoder does.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Only ASCII letters fold; bytes from 0x80 up must match exactly, and the size test comes
    // first so std::equal never reads past b.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    // The root locale keeps language rules out of the mapping, so "I" lowers to "i".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        // Each input character is decoded once, so "%2B" gives "+" and never a blank.
        if (ch == '+' && plus_as_space) {
            out.push_back(' ');
        } else if (ch == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Malformed bytes come out of U8_NEXT as a negative c, so they miss every case and reach
        // the escape branch below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0 || !prints(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c < 0 ? 0xFFFD : c));
            out += hex;
        } else {
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    out += '"';
    return out;
}

}  // namespace tavori
