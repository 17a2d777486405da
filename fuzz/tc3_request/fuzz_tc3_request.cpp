// The cloud request body: whatever text and parameters a request carries, the
// serialised body is JSON that reads back to the same members in the same order,
// and the signature over it is formed.
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "fuzz_check.h"
#include "tts/tc3_signer.h"
#include "tts/tts_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    tavori::TextToVoiceRequest req;
    req.volume = static_cast<int8_t>(data[0]);
    req.speed = static_cast<int8_t>(data[1]);
    req.voice_type = static_cast<int32_t>(uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 |
                                          uint32_t(data[4]) << 8 | data[5]);
    req.emotion_intensity = data[6];
    // Texts reach the serialiser as UTF-8: the query decoder and the file reader see to it.
    const auto [text, category] = fuzz::split_at_nul(fuzz::as_text(data + 7, size - 7));
    req.text = tavori::utf8_lossy(text);
    req.emotion_category = tavori::utf8_lossy(category);
    req.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

    const std::string body = tavori::text_to_voice_request_serialize(req);
    FUZZ_CHECK(tavori::is_valid_utf8(body));
    const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 8);
    const char* order[] = {"Text",  "Codec",     "SessionId",       "Volume",
                           "Speed", "VoiceType", "EmotionCategory", "EmotionIntensity"};
    size_t i = 0;
    for (const auto& [key, value] : parsed.items()) FUZZ_CHECK(key == order[i++]);
    FUZZ_CHECK(parsed["Text"] == req.text);
    FUZZ_CHECK(parsed["Codec"] == "wav");
    FUZZ_CHECK(parsed["SessionId"] == req.session_id);
    FUZZ_CHECK(parsed["Volume"] == req.volume && parsed["Speed"] == req.speed);
    FUZZ_CHECK(parsed["VoiceType"] == req.voice_type);
    FUZZ_CHECK(parsed["EmotionCategory"] == req.emotion_category);
    FUZZ_CHECK(parsed["EmotionIntensity"] == req.emotion_intensity);
    // Compact: serialising the parsed value gives the same bytes back.
    FUZZ_CHECK(parsed.dump() == body);

    const std::string auth =
        tavori::tc3_authorization({"AKIDfuzz", "secret"}, "127.0.0.1:1", "tts", body, 1700000000);
    FUZZ_CHECK(auth.rfind("TC3-HMAC-SHA256 Credential=AKIDfuzz/2023-11-14/tts/tc3_request, "
                          "SignedHeaders=content-type;host, Signature=",
                          0) == 0);
    return 0;
}
