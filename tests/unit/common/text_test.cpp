#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tavori {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000你好\u3000"), "你好");
    EXPECT_EQ(trim_white_space("\u00a0\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085x"), "x");
    EXPECT_EQ(trim_white_space("\ufeffx\ufeff"), "\ufeffx\ufeff");  // the BOM is not white space
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");              // nor the zero-width space
    EXPECT_EQ(trim_white_space(" \u3000 "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, LossyAndLower) {
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\ufffd"
              "b");
    EXPECT_EQ(utf8_lossy("\xe4\xbd"), "\ufffd");  // one truncated sequence, one replacement
    EXPECT_EQ(utf8_lossy("你好"), "你好");
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
    EXPECT_EQ(to_lower_unicode("HeartBeat"), "heartbeat");
    EXPECT_EQ(to_lower_unicode("ÄΣA"), "äσa");
}

TEST(PercentDecode, FormRules) {
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("a+b", false), "a+b");
    EXPECT_EQ(percent_decode("a%2Bb", true), "a+b");
    EXPECT_EQ(percent_decode("50%", true), "50%");
    EXPECT_EQ(percent_decode("%4", true), "%4");
    EXPECT_EQ(percent_decode("%zz%41", true), "%zzA");
    EXPECT_EQ(percent_decode("%E4%BD%A0", true), "你");
}

TEST(Iequals, AsciiCaseOnlyAndNeverPastTheEnd) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"LOCALHOST", "localhost", true},
        {"", "", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"\xc3\x84", "\xc3\xa4", false},  // no folding beyond ASCII
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
    };
    for (const auto& c : cases) {
        // Exactly sized copies without a terminator: a read past the end is a sanitizer report.
        auto a = std::make_unique<char[]>(c.a.size());
        auto b = std::make_unique<char[]>(c.b.size());
        std::copy(c.a.begin(), c.a.end(), a.get());
        std::copy(c.b.begin(), c.b.end(), b.get());
        EXPECT_EQ(iequals({a.get(), c.a.size()}, {b.get(), c.b.size()}), c.equal) << c.a;
        EXPECT_EQ(ascii_lower(c.a) == ascii_lower(c.b), c.equal) << c.a;
    }
}

TEST(QuotedText, QuotesLikeADebugString) {
    const std::pair<std::string, std::string> cases[] = {
        {"ttwid", "\"ttwid\""},
        {"", "\"\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"it's", "\"it's\""},
        {std::string("t\tr\rn\nz\0.", 9), R"("t\tr\rn\nz\0.")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control
        {"a\xe2\x80\x8b"
         "b",
         R"("a\u{200b}b")"},                              // zero-width space (format)
        {"\xe2\x80\xa8", R"("\u{2028}")"},                // line separator
        {"\xc2\xa0\xe3\x80\x80", R"("\u{a0}\u{3000}")"},  // space separators other than blank
        {"e\xcc\x81", R"("e\u{301}")"},                   // combining acute accent
        {"\xee\x80\x80", R"("\u{e000}")"},                // private use
        {"\xf0\x9f\x98\x80 中文 é", "\"\xf0\x9f\x98\x80 中文 é\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_text(in), out) << in;
}

}  // namespace
}  // namespace tavori
