/*
 * Picks a MIME type for served bytes. asset_content_type trusts an .svg path first. Otherwise
 * sniff tries the fixed-offset signature table, then the RIFF and ftyp containers whose kind sits
 * further in, then the HTML start patterns. Only when sniffing finds nothing does the path's
 * extension decide, with text/html for any extension the table lacks.
 */
#include <algorithm>
#include <array>

#include "assets/asset_table.h"

namespace tavori {
namespace {

struct Signature {
    // Byte position in the file where bytes must appear.
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
};

using namespace std::string_view_literals;

// Signatures checked at a fixed offset, first match wins.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "II*\x00"sv, "image/tiff"sv},
    Signature{0, "MM\x00*"sv, "image/tiff"sv},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"sv},
    Signature{0, "OTTO"sv, "application/font-sfnt"sv},
    Signature{0, "wOFF"sv, "application/font-woff"sv},
    Signature{0, "wOF2"sv, "application/font-woff"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "MThd"sv, "audio/midi"sv},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Signature{0, "FLV"sv, "video/x-flv"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1F\x8B"sv, "application/gzip"sv},
    Signature{0, "BZh"sv, "application/x-bzip2"sv},
    Signature{0,
              "\xFD"
              "7zXZ\x00"sv,
              "application/x-xz"sv},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"sv},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"sv},
    Signature{257, "ustar"sv, "application/x-tar"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "{\\rtf"sv, "application/rtf"sv},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"sv},
    Signature{0,
              "\x7F"
              "ELF"sv,
              "application/x-executable"sv},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"sv},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"sv},
};

bool at(std::string_view bytes, std::size_t offset, std::string_view pattern) {
    // Bytes too short to hold the pattern at that offset never match, so short or empty files skip
    // every signature.
    return bytes.size() >= offset + pattern.size() &&
           bytes.substr(offset, pattern.size()) == pattern;
}

// Containers whose kind sits a few bytes in.
std::string_view container_type(std::string_view b) {
    // RIFF is only the wrapper: the form type at byte 8 names the content, and an unknown form
    // type falls through to the ftyp check and to HTML sniffing.
    if (at(b, 0, "RIFF")) {
        if (at(b, 8, "WAVE")) return "audio/x-wav";
        if (at(b, 8, "WEBP")) return "image/webp";
        if (at(b, 8, "AVI ")) return "video/x-msvideo";
    }
    // The size test guarantees that the four brand bytes at 8 to 11 exist; at() alone only proves
    // eight bytes.
    if (at(b, 4, "ftyp") && b.size() >= 12) {
        std::string_view brand = b.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "image/avif";
        if (brand == "heic" || brand == "heix") return "image/heif";
        if (brand == "M4A ") return "audio/mp4";
        if (brand.substr(0, 2) == "qt") return "video/quicktime";
        // Any brand not listed above is typed as MP4.
        return "video/mp4";
    }
    return {};
}

unsigned char upper(unsigned char c) {
    // Only ASCII letters change case; all other bytes are compared as they are.
    return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// HTML start patterns of the WHATWG MIME sniffing rules: after leading white
// space, the pattern in any case, then a tag-terminating byte.
bool looks_like_html(std::string_view b) {
    static constexpr std::string_view kPatterns[] = {"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};
    // Leading tab, line feed, form feed, carriage return and space are skipped before matching.
    std::size_t i = 0;
    while (i < b.size() &&
           (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' '))
        ++i;
    std::string_view rest = b.substr(i);
    for (std::string_view p : kPatterns) {
        // At least one byte must follow the pattern for the terminator check.
        if (rest.size() <= p.size()) continue;
        bool same = true;
        // Each input byte is upper-cased and compared with the pattern, which is stored
        // upper-case.
        for (std::size_t k = 0; k < p.size() && same; ++k)
            same = upper(static_cast<unsigned char>(rest[k])) == static_cast<unsigned char>(p[k]);
        // Only a space or '>' ends the tag, so "<B" does not match "<BR>" or "<BODY>"; those match
        // their own longer entries.
        if (same && (rest[p.size()] == ' ' || rest[p.size()] == '>')) return true;
    }
    return false;
}

std::string_view sniff(std::string_view bytes) {
    for (const Signature& s : kSignatures)
        if (at(bytes, s.offset, s.bytes)) return s.type;
    // Containers are tried after the table, so a table signature takes precedence.
    if (auto t = container_type(bytes); !t.empty()) return t;
    if (looks_like_html(bytes)) return "text/html";
    return {};
}

}  // namespace

std::string asset_content_type(std::string_view bytes, std::string_view path) {
    // The extension test is case-sensitive, so ".SVG" goes on to sniffing.
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (std::string_view t = sniff(bytes); !t.empty() && t != "text/plain") return std::string(t);

    std::string_view ext;
    // The extension is everything after the last dot of the whole path, so "a.d/page" yields
    // "d/page", which matches nothing.
    if (auto dot = path.rfind('.'); dot != std::string_view::npos) ext = path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& [e, type] : kByExtension)
        if (e == ext) return std::string(type);
    // Unknown, missing or differently cased extensions all fall back to text/html, for example
    // "app.JS" or "readme".
    return "text/html";
}

}  // namespace tavori
