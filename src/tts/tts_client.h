#pragma once
// The cloud text-to-speech call: action TextToVoice, version 2019-08-23, a signed JSON POST.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/http_client.h"
#include "common/result.h"
#include "tts/tts_config.h"

namespace tavori {

inline constexpr std::string_view TTS_VERSION = "2019-08-23";
inline constexpr std::string_view TTS_DEFAULT_HOST = "tts.tencentcloudapi.com";

// The request body; members go out in this order.
struct TextToVoiceRequest {
    std::string text;
    std::string codec = "wav";
    std::string session_id;
    int8_t volume = 0;
    int8_t speed = 0;
    int32_t voice_type = 0;
    std::string emotion_category;
    uint8_t emotion_intensity = 0;
};

// Compact JSON, UTF-8 as is, control characters escaped.
[[nodiscard]] std::string text_to_voice_request_serialize(const TextToVoiceRequest& request);

// Where the cloud is and how long a call may take.
struct TtsEndpoint {
    std::string host{TTS_DEFAULT_HOST};  // host or host:port
    std::string extra_ca_file;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
};

// Error.code of a failed text_to_voice.
enum TtsFailure : int {
    TTS_EXCHANGE_FAILED = 1,  // not sent, no answer, body unreadable, invalid header value
    TTS_ANSWER_NOT_JSON = 2,  // also nested deeper than JSON_MAX_DEPTH
    TTS_ANSWER_TOO_LARGE = 3,
};

// Far above the largest clip the cloud sends (a few MiB of Base64); past it the call fails.
inline constexpr size_t TTS_MAX_ANSWER_BYTES = 64u << 20;

using HeaderMap = std::unordered_map<std::string, std::string>;

// One header per entry; fails on a name that is not a token or a value with a
// control character other than tab.
[[nodiscard]] Result<HeaderList> build_header_map(const HeaderMap& headers);

// Made for one call and dropped after it.
struct TtsClient {
    std::string secret_id;
    std::string secret_key;
    std::string host;
    std::string service = "tts";
    TtsEndpoint endpoint;

    [[nodiscard]] static TtsClient from_config(TtsConfig config, TtsEndpoint endpoint = {});

    // The answer's "Response" member (null when there is none), whatever the HTTP status.
    [[nodiscard]] static boost::asio::awaitable<Result<nlohmann::json>> text_to_voice(
        TtsClient client, TextToVoiceRequest request);

    [[nodiscard]] std::string sign_request(std::string_view payload, int64_t timestamp) const;
    [[nodiscard]] static std::string utc_date(int64_t timestamp);
    [[nodiscard]] static std::string hmac_sha256(std::string_view message, std::string_view key);
};

}  // namespace tavori
