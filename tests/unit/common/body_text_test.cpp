/*
 * Tests the path from an HTTP body to UTF-8 text: charset_of_media_type pulls the charset from a
 * Content-Type, encoding_for_label maps that label to an encoding name by the WHATWG Encoding
 * Standard, and decode_body decodes the bytes, letting a byte-order mark override the charset and
 * falling back to UTF-8 when the charset is missing or unknown. utf8_valid_prefix measures how
 * much of a body is well-formed UTF-8, and the boundary test checks it and decoding together at
 * every offset.
 */
#include "common/body_text.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(BodyText, LabelsFollowTheEncodingStandard) {
    const std::pair<std::string, std::string> cases[] = {
        {"utf-8", "UTF-8"},
        {" UTF8\t", "UTF-8"},
        {"unicode20utf8", "UTF-8"},
        {"gbk", "GBK"},
        {"GB2312", "GBK"},
        {"x-gbk", "GBK"},
        {"gb18030", "gb18030"},
        {"latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"iso-8859-1", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"tis-620", "windows-874"},
        {"sjis", "Shift_JIS"},
        {"euc-kr", "EUC-KR"},
        {"big5-hkscs", "Big5"},
        {"utf-16", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"iso-2022-kr", "replacement"},
        {"logical", "ISO-8859-8-I"},
        {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"iso-8859-16", "ISO-8859-16"},
        {"x-user-defined", "x-user-defined"},
    };
    // Labels match without regard to case and with surrounding blanks removed, and several labels
    // share one name, such as gbk, GB2312 and x-gbk all giving GBK, while gb18030 keeps its own
    // name.
    for (const auto& [label, name] : cases) {
        auto found = encoding_for_label(label);
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(*found, name) << label;
    }
    // A label outside the table gives no encoding, including near misses with a suffix or an inner
    // space.
    for (const char* unknown : {"", "utf-7", "gbk2", "iso-8859-16x", "utf-32", "ucs-4", "latin 1"})
        EXPECT_FALSE(encoding_for_label(unknown)) << unknown;
}

TEST(BodyText, CharsetOfMediaType) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"text/html; charset=gbk", "gbk"},
        {"text/html;charset=\"GBK\"", "GBK"},
        {"text/html; q=1; charset=utf-8; charset=gbk", "utf-8"},
        {"text/html; CHARSET=latin1", "latin1"},
        {"text/html", std::nullopt},
        {"text/html;", std::nullopt},
        {"text", std::nullopt},
        {"text/html; charset", std::nullopt},
        {"text/html; charset=", std::nullopt},
        {"text/html; charset=\"gbk", std::nullopt},
        {"text/html charset=gbk", std::nullopt},
        {"text/html; charset=gbk\x01", std::nullopt},
        {"text/html; charset=g\xc3\xa9k", std::nullopt},
    };
    // Only the first charset parameter counts and its name matches without case; a missing value,
    // an unclosed quote, a missing semicolon, a control byte or a non-ASCII byte gives no charset.
    for (const auto& [value, charset] : cases)
        EXPECT_EQ(charset_of_media_type(value), charset) << value;
}

TEST(BodyText, DecodesByCharsetAndByteOrderMark) {
    const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";  // 中文
    struct Case {
        std::optional<std::string> content_type;
        std::string body, text;
    };
    // A missing, bare or unknown charset decodes as UTF-8; a BOM beats the charset and is dropped,
    // so FF FE reads the rest as UTF-16LE, where 41 00 gives A and 2D 4E gives U+4E2D. Latin1
    // means windows-1252, so 80 gives the euro sign while 81 stays U+0081. The replacement
    // encoding gives one U+FFFD for any nonempty body and nothing for an empty one.
    const Case cases[] = {
        {"text/html; charset=gbk", "<p>" + gbk_zhongwen + "</p>", "<p>中文</p>"},
        {"text/html; charset=gb18030", gbk_zhongwen, "中文"},
        {std::nullopt, "中文", "中文"},
        {"text/html", "中文", "中文"},
        {"text/html; charset=nonsense", "中文", "中文"},
        {"garbage", "中文", "中文"},
        {"text/html; charset=utf-8",
         "a\xff"
         "b\xe4\xb8",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"text/html; charset=windows-1252", "\xEF\xBB\xBF中文", "中文"},  // BOM wins, removed
        {"text/html; charset=gbk",
         std::string("\xFF\xFE"
                     "A\0-N",
                     6),
         "A中"},
        {std::nullopt, std::string("\xFE\xFF\0A", 4), "A"},
        {"text/html; charset=utf-16le", std::string("A\0\0\xD8", 4), "A\xEF\xBF\xBD"},
        {"text/html; charset=latin1", "caf\xE9 \x80 \x81", "café € \xC2\x81"},
        {"text/html; charset=shift_jis", "\x82\xA0", "あ"},
        {"text/html; charset=euc-kr", "\xB0\xA1", "가"},
        {"text/html; charset=big5", "\xA4\xA4", "中"},
        {"text/html; charset=koi8-r", "\xC1", "а"},
        {"text/html; charset=iso-8859-16", "\xAA\xFF", "Șÿ"},
        {"text/html; charset=x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"text/html; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
        {"text/html; charset=iso-2022-kr", "", ""},
        {"text/html; charset=gbk", "a\xD6", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // decode_body takes an optional string_view, so the stored string is viewed only when a
        // content type is present.
        std::optional<std::string_view> ct;
        if (c.content_type) ct = *c.content_type;
        EXPECT_EQ(decode_body(ct, c.body), c.text) << c.content_type.value_or("(none)");
    }
}

TEST(BodyText, EveryEncodingDecodesAscii) {
    for (const char* label :
         {"ibm866",        "iso-8859-2",   "iso-8859-3",     "iso-8859-4",   "iso-8859-5",
          "iso-8859-6",    "iso-8859-7",   "iso-8859-8",     "iso-8859-8-i", "iso-8859-10",
          "iso-8859-13",   "iso-8859-14",  "iso-8859-15",    "iso-8859-16",  "koi8-r",
          "koi8-u",        "macintosh",    "windows-874",    "windows-1250", "windows-1251",
          "windows-1252",  "windows-1253", "windows-1254",   "windows-1255", "windows-1256",
          "windows-1257",  "windows-1258", "x-mac-cyrillic", "gbk",          "gb18030",
          "big5",          "euc-jp",       "iso-2022-jp",    "shift_jis",    "euc-kr",
          "x-user-defined"}) {
        const std::string ct = std::string("text/html; charset=") + label;
        // Each listed encoding, single-byte and multibyte alike, must pass plain ASCII bytes
        // through unchanged.
        EXPECT_EQ(decode_body(ct, "<html>roomInfo</html>"), "<html>roomInfo</html>") << label;
    }
}

// The validator skips ASCII 32 bytes at a time and walks a block with any other byte one
// sequence at a time. Each sequence below is placed at every offset around the first block
// edges, after an ASCII run and after a multibyte character (which shifts the blocks), with
// ASCII after it or at the very end of the body.
TEST(BodyText, Utf8FastPathBoundaries) {
    struct Case {
        std::string bytes;
        size_t valid;      // length of its well-formed prefix
        std::string text;  // what decoding makes of it
    };
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"\xC2\x80", 2, "\xC2\x80"},
        {"\xDF\xBF", 2, "\xDF\xBF"},
        {"中", 3, "中"},
        {"\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
        {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},  // U+D7FF, just below the surrogates
        {"\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
        {"😀", 4, "😀"},
        {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\x80", 0, R},                               // a lone continuation byte
        {"\xBF\xBF", 0, R + R},
        {"\xC0\xAF", 0, R + R},  // overlong
        {"\xC1\xBF", 0, R + R},
        {"\xC3", 0, R},  // cut off
        {"\xE4\xB8", 0, R},
        {"\xE0\x80\x80", 0, R + R + R},  // overlong
        {"\xED\xA0\x80", 0, R + R + R},  // a surrogate
        {"\xF0\x9F\x98", 0, R},
        {"\xF0\x8F\xBF\xBF", 0, R + R + R + R},  // overlong
        {"\xF4\x90\x80\x80", 0, R + R + R + R},  // past U+10FFFF
        {"\xF5\x80", 0, R + R},
        {"\xFF", 0, R},
        {"\xE4\xB8"
         "a",
         0, R + "a"},
        {"中\xFF", 3, "中" + R},
        {"\xC3\xA9\xE4\xB8", 2, "\xC3\xA9" + R},
    };
    // The lead é is two bytes, which shifts where the 32-byte blocks fall against the sequence;
    // offsets 0 to 100 carry the sequence across the edges at 32, 64 and 96.
    for (const std::string lead : {"", "é"}) {
        for (size_t offset = 0; offset <= 100; ++offset) {
            const std::string before = lead + std::string(offset, 'a');
            for (const std::string& after : {std::string(), std::string(40, 'z')}) {
                for (const auto& c : cases) {
                    const std::string body = before + c.bytes + after;
                    const bool valid = c.valid == c.bytes.size();
                    // A valid sequence leaves the whole body valid; otherwise the prefix ends
                    // inside the sequence, so offset 5 before C3 A9 E4 B8 gives 5 + 2 = 7,
                    // whatever follows.
                    const size_t expected = valid ? body.size() : before.size() + c.valid;
                    const auto where = ::testing::Message()
                                       << "offset " << before.size() << ", sequence "
                                       << ::testing::PrintToString(c.bytes) << ", " << after.size()
                                       << " bytes after";
                    EXPECT_EQ(utf8_valid_prefix(body), expected) << where;
                    // Decoding puts one U+FFFD for each maximal bad part: a cut-off E4 B8 is one
                    // part, but E0 80 80 gives three because E0 cannot take 80 as its second byte.
                    EXPECT_EQ(decode_body(std::nullopt, body), before + c.text + after) << where;
                }
            }
        }
    }
    // Long runs: all ASCII, all multibyte, and one bad byte at the last place.
    const std::string ascii(4096, 'x');
    std::string wide;
    // Each round adds 3 + 2 + 4 = 9 bytes, so the run is 9000 bytes with no ASCII byte in it.
    for (int i = 0; i < 1000; ++i) wide += "中é😀";
    EXPECT_EQ(utf8_valid_prefix(ascii), ascii.size());
    EXPECT_EQ(utf8_valid_prefix(wide), wide.size());
    // The bad byte lands right after 4096 ASCII bytes, which is 128 whole blocks, so it opens a
    // new 32-byte block.
    EXPECT_EQ(utf8_valid_prefix(ascii + "\x80"), ascii.size());
    EXPECT_EQ(utf8_valid_prefix(wide + "\xF0\x9F"), wide.size());
    EXPECT_EQ(decode_body(std::nullopt, wide + ascii + "\xFF"), wide + ascii + R);
    EXPECT_EQ(utf8_valid_prefix(""), 0u);
}

TEST(BodyText, ValidBodyIsTheTextItself) {
    std::string page(1 << 20, 'p');
    // Replacing three bytes with the three-byte 中 keeps the size at 1 << 20 and puts it at bytes
    // 1000 to 1002.
    page.replace(1000, 3, "中");
    const char* bytes = page.data();
    // The body is taken by value, so a moved string that is already valid UTF-8 comes back with
    // the same buffer.
    const std::string text =
        decode_body(std::string_view("text/html; charset=utf-8"), std::move(page));
    EXPECT_EQ(text.data(), bytes);  // moved through, not copied
    // Byte 999 is p, then the three bytes of 中, then the p at byte 1003.
    EXPECT_EQ(text.substr(999, 5), "p中p");
    // A byte-order mark is removed; malformed sequences still become U+FFFD.
    EXPECT_EQ(decode_body(std::nullopt,
                          "\xEF\xBB\xBF"
                          "a\xFF"),
              "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_body(std::nullopt, "\xEF\xBB\xBF"), "");
}

}  // namespace
}  // namespace tavori
