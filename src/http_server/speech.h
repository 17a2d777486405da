#pragma once
// GET /generateAudio: the query record, text choice, the audio cache and the cloud call.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http_server/app_handle.h"
#include "http_server/reply.h"
#include "http_server/speech_request.h"

namespace tavori {

struct SpeechSettings {
    AppHandle app;
    std::string tts_host = "tts.tencentcloudapi.com";  // host or host:port
    std::string extra_ca_file;                         // an extra CA bundle to trust
    // A cloud call never hangs: past either limit it fails (code 1006).
    std::chrono::milliseconds tts_connect_timeout{10000};
    std::chrono::milliseconds tts_total_timeout{30000};  // TAVORI_TTS_TIMEOUT_MS
};

// Defaults overridden by TAVORI_TTS_HOST, TAVORI_CA_FILE and TAVORI_TTS_TIMEOUT_MS.
[[nodiscard]] SpeechSettings speech_settings_from_env(AppHandle app);

// `query` is the request target's part after the first "?", unchanged.
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_audio_handler(
    std::string query, const SpeechSettings& settings);

// The reply to a decoded request: the WAV clip or a coded JsonReply.
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_audio(SpeechRequest request,
                                                               const SpeechSettings& settings);

}  // namespace tavori
