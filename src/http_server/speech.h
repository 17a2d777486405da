#pragma once
// GET /generateAudio: the query record, text choice, the audio cache and the cloud call.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "http_server/app_access.h"
#include "http_server/reply.h"
#include "http_server/speech_request.h"
#include "tts/tts_config.h"

namespace tavori {

struct SpeechSettings {
    AppAccess app;
    std::string tts_host = "tts.tencentcloudapi.com";  // host or host:port
    std::string extra_ca_file;                         // an extra CA bundle to trust
    // A cloud call never hangs: past either limit it fails (code 1006).
    std::chrono::milliseconds tts_connect_timeout{10000};
    std::chrono::milliseconds tts_total_timeout{30000};  // TAVORI_TTS_TIMEOUT_MS
};

// Defaults overridden by TAVORI_TTS_HOST, TAVORI_CA_FILE and TAVORI_TTS_TIMEOUT_MS.
[[nodiscard]] SpeechSettings speech_settings_from_env(AppAccess app);

// What a cache miss still has to do: ask the cloud, store and send the clip.
struct CloudJob {
    TtsConfig config;
    SpeechRequest request;
    std::string text;  // the chosen text
    std::string key;   // its cache key
    std::filesystem::path entry;
};

// The steps of a request that need no network, run where the request arrived: the final
// reply (a coded failure, or a cache hit whose body is the open entry), or the cloud call.
using SpeechStep = std::variant<HttpReply, CloudJob>;
[[nodiscard]] SpeechStep prepare_speech(SpeechRequest request, const SpeechSettings& settings);
// With the query decoded first (a query that does not decode gets its 400 reply).
[[nodiscard]] SpeechStep prepare_speech_query(std::string_view query,
                                              const SpeechSettings& settings);
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_from_cloud(CloudJob job,
                                                                    const SpeechSettings& settings);

// `query` is the request target's part after the first "?", unchanged.
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_audio_handler(
    std::string query, const SpeechSettings& settings);

// The reply to a decoded request: the WAV clip or a coded JsonReply.
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_audio(SpeechRequest request,
                                                               const SpeechSettings& settings);

}  // namespace tavori
