/*
 * Checks the TC3-HMAC-SHA256 signing helpers against fixed expected strings: the full
 * Authorization value from TtsClient::sign_request, the canonical request and string to sign from
 * the free functions, and the UTC date that goes into the credential scope.
 */
#include "tts/tc3_signer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tts/tts_client.h"

namespace tavori {
namespace {

// Expected values computed with Python's hmac/hashlib from the published method.
constexpr std::string_view PAYLOAD =
    "{\"Text\":\"你好\\n\",\"Codec\":\"wav\",\"SessionId\":\"00000000-0000-4000-8000-"
    "000000000000\","
    "\"Volume\":-5,\"Speed\":0,\"VoiceType\":1001,\"EmotionCategory\":\"neutral\","
    "\"EmotionIntensity\":255}";
constexpr int64_t T = 1735662600;  // 2024-12-31 16:30 UTC, already 2025-01-01 00:30 at UTC+8

TtsClient test_client() {
    return TtsClient::from_config(TtsConfig{"AKIDtest", "keytest"}, TtsEndpoint{});
}

TEST(Tc3Signer, MatchesIndependentComputation) {
    auto client = test_client();
    // The credential scope carries the UTC date of T, not the UTC+8 date, so it reads 2024-12-31.
    EXPECT_EQ(client.sign_request(PAYLOAD, T),
              "TC3-HMAC-SHA256 Credential=AKIDtest/2024-12-31/tts/tc3_request, "
              "SignedHeaders=content-type;host, "
              "Signature=f124d6805c19eaf5d2726e0c5442c0b2a10157f4c8406e83a9652ab1b7837005");
    // The next second signs differently.
    EXPECT_EQ(client.sign_request(PAYLOAD, T + 1),
              "TC3-HMAC-SHA256 Credential=AKIDtest/2024-12-31/tts/tc3_request, "
              "SignedHeaders=content-type;host, "
              "Signature=143fbd22239fa10971598385f66c4c63845d30adb4f76e3561c797f80d87e667");
}

TEST(Tc3Signer, StringToSignAndCanonicalRequest) {
    std::string canonical = tc3_canonical_request("tts.tencentcloudapi.com", PAYLOAD);
    EXPECT_EQ(
        canonical,
        "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:tts.tencentcloudapi.com\n\n"
        "content-type;host\n8d2064237ffb808af413873b5c09b2ff872997ed31fe94874f14cddfba6683b1");
    // There are seven newlines: after POST, after /, the empty query line, each of the two header
    // lines, the blank line ending the headers and the signed-header list; the payload hash ends
    // the string with no newline.
    EXPECT_EQ(std::count(canonical.begin(), canonical.end(), '\n'), 7);
    EXPECT_EQ(tc3_string_to_sign(canonical, T, "tts"),
              "TC3-HMAC-SHA256\n1735662600\n2024-12-31/tts/tc3_request\n"
              "407b136195ed8cfc24a4071ccfe7ff1b8a2eb16b4cd026a06a349821108911f0");
}

TEST(Tc3Signer, UtcDate) {
    EXPECT_EQ(TtsClient::utc_date(0), "1970-01-01");
    EXPECT_EQ(TtsClient::utc_date(T), "2024-12-31");
    // T plus 7 h 30 min is exactly 2025-01-01 00:00:00 UTC, so the date rolls over at midnight
    // UTC.
    EXPECT_EQ(TtsClient::utc_date(T + 7 * 3600 + 30 * 60), "2025-01-01");
}

}  // namespace
}  // namespace tavori
