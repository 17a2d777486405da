/*
 * Tests the digest helpers against known answers: MD5 and SHA-256 as lowercase hex, HMAC-SHA-256
 * as raw bytes turned to hex by to_hex_lower, a base64 pair that round-trips any bytes but rejects
 * non-canonical text, and uuid_v4.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tavori {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("你好_0_0_0_neutral_100"), "77757667e1d6594367b3cadb5495a51f");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2, and a key longer than the block size (hashed first).
    EXPECT_EQ(to_hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex_lower(hmac_sha256(std::string(100, 'k'), "msg")),
              "bd56a1782c2830e8abc6ed866a57a1230661e650b84c62f7ee3accc5fa5af491");
}

TEST(Digest, Base64RoundTripAndStrictness) {
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                         "foobar", std::string("\0\xff\xfe", 3)}) {
        auto back = base64_decode(base64_encode(s));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(*base64_decode("+/+/"), "\xfb\xff\xbf");
    // Padding is required and allowed only at the end, the URL-safe alphabet and whitespace are
    // refused, and unused low bits must be zero: in Zm9= the 9 is 61, binary 111101, whose two
    // spare bits 01 are set.
    for (const char* bad :
         {"Zm8", "Zm8==", "Zm9=Zm9v", "Zm-v", "Zm_v", "Zm 9v", "Zm9v\n", "Zm9=", "Zh==", "=AAA"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Digest, UuidV4) {
    // Version nibble 4, variant nibble 8 to b, all lowercase; all 100 draws must differ.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string u = uuid_v4();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavori
