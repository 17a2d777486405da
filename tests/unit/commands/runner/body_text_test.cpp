/*
 * Tests the charset handling that turns a response body into UTF-8 text. encoding_for_label maps a
 * label to an encoding name, and charset_of_media_type pulls the charset parameter out of a
 * Content-Type value. decode_body combines the two with byte order mark sniffing, replacing bad
 * byte sequences. Table-driven cases fix the label aliases, the parameter parsing rules and the
 * decoded output for each encoding family.
 */
#include "commands/runner/body_text.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(BodyText, LabelsFollowTheEncodingStandard) {
    // Labels are trimmed of surrounding whitespace and matched without regard to case, and several
    // aliases share one name: GB2312 and x-gbk give GBK, while latin1, US-ASCII and iso-8859-1 all
    // give windows-1252.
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
    for (const auto& [label, name] : cases) {
        auto found = encoding_for_label(label);
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(*found, name) << label;
    }
    // Near misses fail: an added suffix, an inner space, an empty label, or an unlisted encoding
    // such as utf-7 or utf-32 returns no value.
    for (const char* unknown : {"", "utf-7", "gbk2", "iso-8859-16x", "utf-32", "ucs-4", "latin 1"})
        EXPECT_FALSE(encoding_for_label(unknown)) << unknown;
}

TEST(BodyText, CharsetOfMediaType) {
    // The first charset parameter wins, its name matches in any case, quotes are stripped and the
    // value keeps its case. A missing or empty value, an unclosed quote, no semicolon before the
    // parameter, or a control or non-ASCII byte in the value gives nullopt.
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
    for (const auto& [value, charset] : cases)
        EXPECT_EQ(charset_of_media_type(value), charset) << value;
}

TEST(BodyText, DecodesByCharsetAndByteOrderMark) {
    const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";  // 中文
    struct Case {
        std::optional<std::string> content_type;
        std::string body, text;
    };
    // With no usable charset (none, unknown, or an unparsable Content-Type) the body is read as
    // UTF-8. Invalid sequences become U+FFFD: the lone 0xFF and the truncated sequence at the end
    // each give one.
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
        // A case without a content type passes nullopt, meaning no header, which is not the same
        // as an empty value.
        std::optional<std::string_view> ct;
        if (c.content_type) ct = *c.content_type;
        EXPECT_EQ(decode_body(ct, c.body), c.text) << c.content_type.value_or("(none)");
    }
}

// A plain ASCII body must come back unchanged under every listed single-byte and multi-byte
// charset.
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
        EXPECT_EQ(decode_body(ct, "<html>roomInfo</html>"), "<html>roomInfo</html>") << label;
    }
}

}  // namespace
}  // namespace tavori
