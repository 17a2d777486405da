#include "http_server/speech.h"

#include <cstdlib>

namespace tavori {

SpeechSettings speech_settings_from_env(AppHandle app) {
    SpeechSettings s;
    s.app = std::move(app);
    if (const char* host = std::getenv("TAVORI_TTS_HOST"); host && *host) s.tts_host = host;
    if (const char* ca = std::getenv("TAVORI_CA_FILE"); ca && *ca) s.extra_ca_file = ca;
    return s;
}

boost::asio::awaitable<HttpReply> generate_audio_handler(std::string, const SpeechSettings&) {
    co_return plain_text_reply(501, "speech is not built yet");
}

}  // namespace tavori
