/*
 * Turns an HTTP body's bytes into UTF-8 text. take_body_text takes the first Content-Type header.
 * charset_of_media_type pulls out its charset parameter, and encoding_for_label maps that label
 * through the WHATWG table to a canonical name, with UTF-8 as the default. decode_body lets a byte
 * order mark override the result, then chooses among three decoders: UTF-8 with lossy repair of
 * the invalid tail, a local single-byte decoder for the rows without an ICU converter, or an ICU
 * converter whose callback replaces bad input.
 */
#include "common/body_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace tavori {

namespace {

// name is what encoding_for_label returns and what decode_body compares. icu is passed to
// ucnv_open. labels are lower-case strings, compared case-insensitively with a trimmed charset.
struct Encoding {
    std::string_view name;  // WHATWG name
    const char* icu;        // ICU converter, or null when decoded here
    std::initializer_list<std::string_view> labels;
};

// The label table of the WHATWG Encoding Standard.
const std::array<Encoding, 40>& encodings() {
    // Built once on first use. Rows with a null icu field are handled outside ICU, by decode_utf8,
    // decode_single_byte_here or the replacement branch of decode_body.
    static const std::array<Encoding, 40> table{{
        {"UTF-8",
         nullptr,
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", "ibm-866_P100-1995", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         "ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         "ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         "ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         "ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         "ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         "ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         "ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         "ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         "ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", nullptr, {"iso-8859-16"}},
        {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "macos-0_2-10.2", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         "windows-874-2000",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         "windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         "windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "macos-7_3-10.2", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        // The Standard's GBK decoder is its gb18030 decoder.
        {"GBK",
         "gb18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", "gb18030", {"gb18030"}},
        {"Big5", "ibm-1375_P100-2008", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", "euc-jp-2007", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         "windows-31j",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         "windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         nullptr,
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         "UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", nullptr, {"x-user-defined"}},
    }};
    return table;
}

// Searches by canonical name, not by label, so it expects a value that encoding_for_label
// returned. It returns null for anything else.
const Encoding* find_encoding(std::string_view name) {
    for (const auto& e : encodings())
        if (e.name == name) return &e;
    return nullptr;
}

// Used to trim labels. Besides space and tab, it includes line feed, form feed and carriage
// return.
bool is_ascii_white(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// HTTP token characters. They are used for the type, subtype, parameter names and unquoted
// parameter values of a media type.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends one code point to out as UTF-8, encoded through ICU.
void append_utf8(std::string& out, char32_t c) {
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
}

// ISO-8859-16 upper half (0xA0..0xFF); ICU's data on Debian lacks this table.
constexpr std::array<char16_t, 96> ISO_8859_16_HIGH = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

std::string decode_single_byte_here(std::string_view name, std::string_view body) {
    std::string out;
    out.reserve(body.size() * 2);
    for (unsigned char b : body) {
        if (b < 0x80)
            out += char(b);
        else if (name == "x-user-defined")
            append_utf8(out, 0xF780 + (b - 0x80));
        else  // ISO-8859-16
            append_utf8(out, b < 0xA0 ? char32_t(b) : char32_t(ISO_8859_16_HIGH[b - 0xA0]));
    }
    return out;
}

// Lives on decode_with_icu's stack and reaches the callback as its context pointer. The callback
// only reads it.
struct CallbackContext {
    bool windows_single_byte = false;
};

// Every malformed or unmapped sequence becomes one U+FFFD (ICU's own
// substitute may be U+001A). In the windows-* single-byte encodings the
// Standard maps the unassigned bytes 0x80..0x9F to the C1 controls.
void to_unicode_replace(const void* context, UConverterToUnicodeArgs* args, const char* units,
                        int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    // Returning before ctx is used also covers the close call from cnv's deleter, which runs after
    // ctx, declared later, has left scope. For the remaining reasons (unassigned, illegal,
    // irregular), clearing err makes ICU continue after the substitute is written.
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
    *err = U_ZERO_ERROR;
    const auto* ctx = static_cast<const CallbackContext*>(context);
    // Example: windows-1252 byte 0x81 becomes U+0081 instead of U+FFFD. A multi-byte sequence, or
    // a byte outside 0x80..0x9F, always gets U+FFFD.
    UChar replacement = 0xFFFD;
    if (ctx->windows_single_byte && length == 1 && static_cast<unsigned char>(units[0]) >= 0x80 &&
        static_cast<unsigned char>(units[0]) <= 0x9F)
        replacement = static_cast<unsigned char>(units[0]);
    // The offset index 0 ties the substitute to no particular source offset, because offsets are
    // not tracked.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// If the converter cannot be opened, the body is decoded as lossy UTF-8 instead. The conversion
// flushes on every call, so a sequence cut off at the end of the body goes through the callback
// rather than being held back.
std::string decode_with_icu(const Encoding& e, std::string_view body) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(e.icu, &status), ucnv_close);
    if (U_FAILURE(status) || !cnv) return utf8_lossy(body);
    CallbackContext ctx;
    // This covers windows-874 and windows-1250..1258. EUC-KR is converted with windows-949 but is
    // not named windows-, so it keeps U+FFFD.
    ctx.windows_single_byte = e.name.substr(0, 8) == "windows-";
    ucnv_setToUCallBack(cnv.get(), to_unicode_replace, &ctx, nullptr, nullptr, &status);
    // The buffer is usually large enough for a single pass. If it is not, ICU stops with
    // U_BUFFER_OVERFLOW_ERROR after advancing source, and the loop converts the rest.
    std::u16string units(body.size() + 16, u'\0');
    std::string out;
    const char* source = body.data();
    const char* source_end = body.data() + body.size();
    // Each pass appends what it converted before the status is checked, so the last pass's output
    // is kept even when another error ends the loop.
    for (;;) {
        UChar* target = units.data();
        status = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, units.data() + units.size(), &source, source_end,
                       nullptr, true, &status);
        icu::UnicodeString(units.data(), static_cast<int32_t>(target - units.data()))
            .toUTF8String(out);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    return out;
}

// Length of the well-formed sequence that the lead byte p[0] (0x80 or above) starts, by the
// table of well-formed byte sequences of the Unicode Standard; 0 when ill-formed or cut off.
size_t sequence_length(const unsigned char* p, size_t left) {
    const unsigned char lead = p[0];
    auto continues = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < left && p[i] >= low && p[i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 would be overlong below A0, ED a surrogate from A0.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 would be overlong below 90, F4 past U+10FFFF from 90.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    // Leads 0x80..0xC1 and 0xF5..0xFF never start a well-formed sequence.
    return 0;
}

// A fully valid body is returned unchanged without copying. Otherwise only the bytes from the
// first ill-formed sequence onward go through utf8_lossy.
std::string decode_utf8(std::string body) {
    const size_t valid = utf8_valid_prefix(body);
    if (valid == body.size()) return body;
    // The valid prefix ends on a character boundary, so the rest decodes on its own.
    std::string rest = utf8_lossy(std::string_view(body).substr(valid));
    body.resize(valid);
    body += rest;
    return body;
}

}  // namespace

// Returns the offset of the first ill-formed or cut-off sequence, or n when every byte belongs to
// a valid one. Example: "abc\xC3" gives 3.
size_t utf8_valid_prefix(std::string_view bytes) {
    constexpr size_t BLOCK = 32;
    constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // memcpy reads the 32 bytes as four 64-bit words without any alignment requirement. An
        // all-ASCII block is skipped with one test of the OR of the four words.
        if (n - i >= BLOCK) {
            uint64_t words[BLOCK / 8];
            std::memcpy(words, p + i, BLOCK);
            if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) == 0) {
                i += BLOCK;
                continue;
            }
        }
        // A block with a non-ASCII byte goes byte by byte; its last sequence may end past it.
        const size_t block_end = std::min(n, i + BLOCK);
        // A multi-byte sequence may end past block_end. i can then exceed it, and the outer loop
        // resumes from i.
        while (i < block_end) {
            if (p[i] < 0x80) {
                ++i;
                continue;
            }
            const size_t length = sequence_length(p + i, n - i);
            if (length == 0) return i;
            i += length;
        }
    }
    return n;
}

// Every label of every row is tried in table order, ignoring case. Example: " Latin1 " gives
// "windows-1252". An unknown label gives nullopt, and decode_body then stays with UTF-8.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_white(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_white(label.back())) label.remove_suffix(1);
    for (const auto& e : encodings())
        for (auto l : e.labels)
            if (iequals(l, label)) return e.name;
    return std::nullopt;
}

// Returns nullopt for a malformed value, and an empty optional for a well-formed one without
// charset. Whitespace is allowed only around ';', so "charset = x" rejects the whole value.
// Example: text/html; charset="utf\-8"; charset=gbk gives "utf-8": the backslash escapes '-', and
// the later charset is ignored.
std::optional<std::string> charset_of_media_type(std::string_view value) {
    for (char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    size_t i = 0;
    auto skip_ws = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    };
    auto token = [&] {
        const size_t start = i;
        while (i < value.size() && is_tchar(value[i])) ++i;
        return value.substr(start, i - start);
    };
    skip_ws();
    // A type and a subtype made of tokens, joined by '/' with no space, are required before any
    // parameter.
    if (token().empty() || i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    if (token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    for (;;) {
        skip_ws();
        // A trailing ';' followed only by whitespace is accepted.
        if (i == value.size()) return charset;
        if (value[i] != ';') return std::nullopt;
        ++i;
        skip_ws();
        if (i == value.size()) return charset;
        const std::string_view name = token();
        if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
        ++i;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // A backslash at the very end leaves the quoted string unclosed, so the value
                    // is rejected.
                    if (i == value.size()) break;
                    c = value[i++];
                }
                param += c;
            }
            if (!closed) return std::nullopt;
        } else {
            param = std::string(token());
            if (param.empty()) return std::nullopt;
        }
        // Only the first charset parameter counts. Its name is matched case-insensitively.
        if (iequals(name, "charset") && !charset) charset = std::move(param);
    }
}

// Moves the body out of response, so response.body is left moved-from. Only the first Content-Type
// header is consulted.
std::string take_body_text(HttpResponse& response) {
    std::optional<std::string_view> content_type;
    for (const auto& [name, value] : response.headers) {
        if (iequals(name, "Content-Type")) {
            content_type = value;
            break;
        }
    }
    return decode_body(content_type, std::move(response.body));
}

// A byte order mark beats the declared charset. Example: charset=gbk with a body starting EF BB BF
// is decoded as UTF-8. The UTF-8 mark is erased from bytes because decode_utf8 takes the owned
// string, while the UTF-16 marks are only dropped from the view passed to the other decoders.
std::string decode_body(std::optional<std::string_view> content_type, std::string bytes) {
    std::string_view name = "UTF-8";
    if (content_type)
        if (auto charset = charset_of_media_type(*content_type))
            if (auto found = encoding_for_label(*charset)) name = *found;
    std::string_view body = bytes;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        name = "UTF-8";
        bytes.erase(0, 3);
        body = bytes;
    } else if (body.substr(0, 2) == "\xFF\xFE") {
        name = "UTF-16LE";
        body.remove_prefix(2);
    } else if (body.substr(0, 2) == "\xFE\xFF") {
        name = "UTF-16BE";
        body.remove_prefix(2);
    }
    if (name == "UTF-8") return decode_utf8(std::move(bytes));
    // A non-empty body in the replacement encoding becomes a single U+FFFD, whatever its length.
    if (name == "replacement") return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    const Encoding* e = find_encoding(name);
    // Of the rows without a converter, only ISO-8859-16 and x-user-defined reach this line,
    // because UTF-8 and replacement have returned above.
    if (!e->icu) return decode_single_byte_here(name, body);
    return decode_with_icu(*e, body);
}

}  // namespace tavori
