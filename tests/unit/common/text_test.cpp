#include "common/text.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000你好\u3000"), "你好");
    EXPECT_EQ(trim_white_space("\u00a0\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085x"), "x");
    EXPECT_EQ(trim_white_space("\ufeffx\ufeff"), "\ufeffx\ufeff");  // the BOM is not white space
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");               // nor the zero-width space
    EXPECT_EQ(trim_white_space(" \u3000 "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, LossyAndLower) {
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\ufffd" "b");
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

}  // namespace
}  // namespace tavori
