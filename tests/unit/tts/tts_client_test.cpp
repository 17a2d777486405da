/*
 * Tests the TTS client pieces: parsing credentials from JSON with exact error messages,
 * serializing a TextToVoice request body, building a client and checking header lists, the HMAC
 * argument order, and decoding response bodies by charset and byte order mark.
 */
#include "tts/tts_client.h"

#include <gtest/gtest.h>

#include "common/body_text.h"
#include "common/digest.h"
#include "tts/tts_config.h"

namespace tavori {
namespace {

// An object may carry extra keys, which are ignored; a two-element array is read by position as
// secret_id then secret_key.
TEST(TtsConfig, FromValue) {
    auto ok = tts_config_from_value({{"secret_id", "id"}, {"secret_key", "key"}, {"other", 1}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->secret_id, "id");
    EXPECT_EQ(ok->secret_key, "key");
    auto seq = tts_config_from_value(nlohmann::json::array({"i", "k"}));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->secret_id, "i");
    EXPECT_EQ(seq->secret_key, "k");

    struct Case {
        nlohmann::json value;
        const char* error;
    };
    // With both fields missing, secret_id is reported first; an over-long array gets its own
    // wording instead of the struct-length message.
    const Case cases[] = {
        {{{"secret_id", "id"}}, "missing field `secret_key`"},
        {{{"secret_key", "k"}}, "missing field `secret_id`"},
        {nlohmann::json::object(), "missing field `secret_id`"},
        {{{"secret_id", 5}, {"secret_key", "k"}}, "invalid type: integer `5`, expected a string"},
        {{{"secret_id", "i"}, {"secret_key", nullptr}}, "invalid type: null, expected a string"},
        {{{"secret_id", "i"}, {"secret_key", true}},
         "invalid type: boolean `true`, expected a string"},
        {{{"secret_id", "i"}, {"secret_key", {1}}}, "invalid type: sequence, expected a string"},
        {nlohmann::json::array({"i"}),
         "invalid length 1, expected struct TtsConfig with 2 elements"},
        {nlohmann::json::array(), "invalid length 0, expected struct TtsConfig with 2 elements"},
        {nlohmann::json::array({"i", "k", "x"}),
         "invalid length 3, expected fewer elements in array"},
        {nlohmann::json::array({"i", 2}), "invalid type: integer `2`, expected a string"},
        {nullptr, "invalid type: null, expected struct TtsConfig"},
        {"s\"x", "invalid type: string \"s\\\"x\", expected struct TtsConfig"},
        {-3, "invalid type: integer `-3`, expected struct TtsConfig"},
        {1.5, "invalid type: floating point `1.5`, expected struct TtsConfig"},
    };
    for (const auto& c : cases) {
        auto r = tts_config_from_value(c.value);
        // The ASSERT stops at the first case that parses, and the dumped input shows which case it
        // was.
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
}

TEST(TextToVoiceRequest, Serialize) {
    TextToVoiceRequest r{
        "你好\n\"\\\b\f\r\t\x01\x1f/\x7f", "wav", "s-1", -5, 0, 1001, "neutral", 255};
    EXPECT_EQ(text_to_voice_request_serialize(r),
              "{\"Text\":\"你好\\n\\\"\\\\\\b\\f\\r\\t\\u0001\\u001f/\x7f\",\"Codec\":\"wav\","
              "\"SessionId\":\"s-1\",\"Volume\":-5,\"Speed\":0,\"VoiceType\":1001,"
              "\"EmotionCategory\":\"neutral\",\"EmotionIntensity\":255}");
    // Empty strings stay quoted, and the lowest 32-bit VoiceType prints in full.
    TextToVoiceRequest extremes{"", "wav", "", -128, 127, INT32_MIN, "", 0};
    EXPECT_EQ(text_to_voice_request_serialize(extremes),
              "{\"Text\":\"\",\"Codec\":\"wav\",\"SessionId\":\"\",\"Volume\":-128,\"Speed\":127,"
              "\"VoiceType\":-2147483648,\"EmotionCategory\":\"\",\"EmotionIntensity\":0}");
    // The body is JSON that reads back to the same values.
    auto back = nlohmann::json::parse(text_to_voice_request_serialize(r));
    EXPECT_EQ(back["Text"], r.text);
}

TEST(TtsClient, FromConfigAndHeaderList) {
    TtsEndpoint local;
    local.host = "127.0.0.1:9443";
    auto c = TtsClient::from_config(TtsConfig{"id", "key"}, local);
    EXPECT_EQ(c.secret_id, "id");
    EXPECT_EQ(c.host, "127.0.0.1:9443");
    EXPECT_EQ(c.service, "tts");
    EXPECT_EQ(TtsClient::from_config(TtsConfig{"i", "k"}).host, "tts.tencentcloudapi.com");

    // Tab and raw UTF-8 bytes are allowed in values; the rejects below cover a line feed in a
    // value, a space in a name and a NUL, built with length 2 so it is kept.
    auto list = build_header_map({{"X-TC-Action", "TextToVoice"}, {"A", "tab\tand \xe4\xbd\xa0"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(build_header_map({{"Host", "a\nb"}}));
    EXPECT_FALSE(build_header_map({{"Bad Name", "v"}}));
    EXPECT_FALSE(build_header_map({{"Authorization", std::string("a\0", 2)}}));
}

TEST(TtsClient, HmacTakesTheMessageFirst) {
    // RFC 4231, test case 2; the common digest takes the key first.
    EXPECT_EQ(to_hex_lower(TtsClient::hmac_sha256("what do ya want for nothing?", "Jefe")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TtsClient, BodyTextDecoding) {
    auto with = [](std::string body, std::string type) {
        HttpResponse r;
        r.body = std::move(body);
        if (!type.empty()) r.headers.emplace_back("content-type", type);
        return take_body_text(r);
    };
    // A stray 0xFF with no declared charset becomes U+FFFD (EF BF BD) instead of failing.
    EXPECT_EQ(with("{\"a\":\"\xff\"}", ""), "{\"a\":\"\xEF\xBF\xBD\"}");
    // A UTF-8 byte order mark overrides the declared latin1 charset and is stripped.
    EXPECT_EQ(with("\xEF\xBB\xBF{}", "application/json; charset=latin1"), "{}");
    EXPECT_EQ(with("\xe9", "application/json; charset=ISO-8859-1"), "\xC3\xA9");
    // Quotes around the charset are removed, so the lone 0xE9 is invalid UTF-8, not é.
    EXPECT_EQ(with("\xe9", "application/json; charset=\"utf-8\""), "\xEF\xBF\xBD");
    // FF FE marks UTF-16LE, so the six bytes decode to "{}"; the explicit length keeps the NULs.
    EXPECT_EQ(with(std::string("\xFF\xFE{\0}\0", 6), "application/json"), "{}");
}

}  // namespace
}  // namespace tavori
