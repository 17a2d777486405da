/*
 * Tests parse_set_cookie, which takes the name and value before the first ";" of a Set-Cookie
 * header, trims blanks around both, keeps case, quotes and any later "=" in the value, and ignores
 * the attributes even when they are malformed. It fails when that first part has no "=", when the
 * trimmed name is empty, or when the header is not valid UTF-8.
 */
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
}  // namespace
}  // namespace tavori
