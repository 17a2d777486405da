#pragma once
// GET /generateAudio: the query record, text choice, the audio cache and the cloud call.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_server/app_handle.h"
#include "http_server/reply.h"

namespace tavori {

struct SpeechSettings {
    AppHandle app;
    std::string tts_host = "tts.tencentcloudapi.com";  // host or host:port
    std::string extra_ca_file;                         // an extra CA bundle to trust
};

// Defaults overridden by TAVORI_TTS_HOST and TAVORI_CA_FILE.
[[nodiscard]] SpeechSettings speech_settings_from_env(AppHandle app);

// `query` is the request target's part after the first "?", unchanged.
[[nodiscard]] boost::asio::awaitable<HttpReply> generate_audio_handler(std::string query,
                                                                       const SpeechSettings& settings);

}  // namespace tavori
