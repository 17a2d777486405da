#include "commands/runner/set_cookie.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(SetCookie, ParsesNameAndValueAndSkipsWhatDoesNotParse) {
    struct Case {
        std::string header;
        bool parses;
        std::string name, value;
    };
    const Case cases[] = {
        {"ttwid=1%7Cabc; Path=/; Domain=example.com; HttpOnly; Secure", true, "ttwid", "1%7Cabc"},
        {"  sp ace =  v v ;Max-Age=oops", true, "sp ace", "v v"},
        {"quoted=\"a b\"", true, "quoted", "\"a b\""},
        {"empty=", true, "empty", ""},
        {"eq=a=b", true, "eq", "a=b"},
        {"TTWID=x", true, "TTWID", "x"},
        {"中文=值", true, "中文", "值"},
        {"noequals", false, "", ""},
        {"noequals; a=b", false, "", ""},
        {"=value", false, "", ""},
        {" \t=value", false, "", ""},
        {"", false, "", ""},
        {"bad=\xff\xfe", false, "", ""},
        {"bad\xc3=1", false, "", ""},
    };
    for (const auto& c : cases) {
        auto cookie = parse_set_cookie(c.header);
        ASSERT_EQ(cookie.has_value(), c.parses) << c.header;
        if (!cookie) continue;
        EXPECT_EQ(cookie->name, c.name) << c.header;
        EXPECT_EQ(cookie->value, c.value) << c.header;
    }
}

TEST(SetCookie, QuotesLikeADebugString) {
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
