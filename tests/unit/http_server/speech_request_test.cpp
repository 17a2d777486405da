/*
 * Tests parsing a speech request from a URL query: pairs split on "&", keys and values
 * percent-decoded with "+" as a space, known keys matched exactly and unknown ones ignored.
 * Missing fields take defaults, a known key given twice is an error, and integer fields accept one
 * optional sign and decimal digits within their type's range. Pairs are handled in order and the
 * first failure is the error returned.
 */
#include "http_server/speech_request.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(SpeechRequest, DefaultsForEmptyQuery) {
    auto r = speech_request_from_query("");
    ASSERT_TRUE(r);
    // text and file stay absent when not given; the other fields fall back to fixed defaults.
    EXPECT_FALSE(r->text);
    EXPECT_FALSE(r->file);
    EXPECT_EQ(r->role, 0);
    EXPECT_EQ(r->speed, 0);
    EXPECT_EQ(r->volume, 0);
    EXPECT_EQ(r->emotion_category, "neutral");
    EXPECT_EQ(r->emotion_intensity, 100);
}

TEST(SpeechRequest, FailureTexts) {
    struct Case {
        const char* query;
        const char* error;
    };
    const Case cases[] = {
        {"text=a&text=b", "duplicate field `text`"},
        {"role=1&role=x", "duplicate field `role`"},
        {"role=x&role=1", "invalid digit found in string"},
        {"emotion_category=a&emotion_category=", "duplicate field `emotion_category`"},
        {"speed=+1", "invalid digit found in string"},  // "+" is a space by then
        {"speed=128", "number too large to fit in target type"},
        {"speed=-129", "number too small to fit in target type"},
        {"volume=3.5", "invalid digit found in string"},
        {"volume=%203", "invalid digit found in string"},
        {"volume=0x10", "invalid digit found in string"},
        {"volume=1e2", "invalid digit found in string"},
        {"volume=%2B", "invalid digit found in string"},
        {"volume=-", "invalid digit found in string"},
        {"role=", "cannot parse integer from empty string"},
        {"role", "cannot parse integer from empty string"},
        {"role=2147483648", "number too large to fit in target type"},
        {"role=-2147483649", "number too small to fit in target type"},
        {"role=99999999999999999999999", "number too large to fit in target type"},
        {"emotion_intensity=256", "number too large to fit in target type"},
        {"emotion_intensity=-1", "invalid digit found in string"},
        {"emotion_intensity=-0", "invalid digit found in string"},
        {"speed=%2B-1", "invalid digit found in string"},   // one sign only
        {"speed=99999x", "invalid digit found in string"},  // a stray character wins
        {"role=-99999999999999999999", "number too small to fit in target type"},
        // The first failure wins; later pairs are not looked at.
        {"speed=x&speed=1&volume=y", "invalid digit found in string"},
        {"volume=999&text=a&text=b", "number too large to fit in target type"},
        {"text=a&text=b&volume=999", "duplicate field `text`"},
    };
    for (const auto& c : cases) {
        auto r = speech_request_from_query(c.query);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error(), c.error) << c.query;
    }
}

TEST(SpeechRequest, AcceptedValues) {
    struct Case {
        const char* query;
        std::optional<std::string> text = std::nullopt;
        std::optional<std::string> file = std::nullopt;
        int32_t role = 0;
        int speed = 0;
        int volume = 0;
        std::string category = "neutral";
        unsigned intensity = 100;
    };
    const Case cases[] = {
        {"text=", ""},
        {"text", ""},
        {"foo=1&foo=2&text=hi", "hi"},
        {"Text=hi", std::nullopt},
        {"speed=%2B1", std::nullopt, std::nullopt, 0, 1},
        {"speed=-1", std::nullopt, std::nullopt, 0, -1},
        {"speed=007", std::nullopt, std::nullopt, 0, 7},
        {"speed=127&volume=-128", std::nullopt, std::nullopt, 0, 127, -128},
        {"role=-2147483648", std::nullopt, std::nullopt, INT32_MIN},
        {"role=2147483647", std::nullopt, std::nullopt, INT32_MAX},
        {"emotion_intensity=0", std::nullopt, std::nullopt, 0, 0, 0, "neutral", 0},
        {"emotion_intensity=%2B255", std::nullopt, std::nullopt, 0, 0, 0, "neutral", 255},
        {"emotion_category=", std::nullopt, std::nullopt, 0, 0, 0, ""},
        {"emotion_category=sad&role=1001", std::nullopt, std::nullopt, 1001, 0, 0, "sad"},
        {"text=%E4%BD%A0%E5%A5%BD", "你好"},
        {"text=a+b", "a b"},
        {"text=a%2Bb", "a+b"},
        {"text=50%", "50%"},
        {"text=%zz%4", "%zz%4"},
        {"text=%FF", "\xEF\xBF\xBD"},
        {"text=%E4%BD", "\xEF\xBF\xBD"},
        {"text=a=b", "a=b"},
        {"file=x&text=y", "y", "x"},
        {"&&text=hi&", "hi"},
        {"%74ext=hi", "hi"},  // keys are decoded before they are matched
        {"file=", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = speech_request_from_query(c.query);
        ASSERT_TRUE(r) << c.query << ": " << r.error();
        EXPECT_EQ(r->text, c.text) << c.query;
        EXPECT_EQ(r->file, c.file) << c.query;
        EXPECT_EQ(r->role, c.role) << c.query;
        EXPECT_EQ(r->speed, c.speed) << c.query;
        EXPECT_EQ(r->volume, c.volume) << c.query;
        EXPECT_EQ(r->emotion_category, c.category) << c.query;
        EXPECT_EQ(r->emotion_intensity, c.intensity) << c.query;
    }
}

TEST(SpeechRequest, FieldVisitorIsExact) {
    EXPECT_EQ(speech_request_field_visitor("emotion_intensity"), SpeechField::emotion_intensity);
    EXPECT_EQ(speech_request_field_visitor("emotion_intensity "), SpeechField::ignore);
    // Lookup is exact, so a different case or a trailing space falls to ignore.
    EXPECT_EQ(speech_request_field_visitor("ROLE"), SpeechField::ignore);
    EXPECT_EQ(speech_request_field_visitor(""), SpeechField::ignore);
}

}  // namespace
}  // namespace tavori
