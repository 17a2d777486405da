/*
 * Sends one signed TextToVoice call. The request is serialized once, and that exact payload is
 * both signed and sent as the body, with the signature, Host and X-TC-Timestamp built from one
 * host and one timestamp. The answer's "Response" member is returned; transport, size and parse
 * failures come back as TtsFailure codes.
 */
#include "tts/tts_client.h"

#include <curl/curl.h>

#include <ctime>

#include "common/body_text.h"
#include "common/digest.h"
#include "common/json.h"
#include "tts/tc3_signer.h"

namespace tavori {

std::string text_to_voice_request_serialize(const TextToVoiceRequest& r) {
    // ordered_json keeps insertion order; dump(-1) writes no whitespace, and ensure_ascii false
    // leaves UTF-8 unescaped.
    const nlohmann::ordered_json body = {
        {"Text", r.text},
        {"Codec", r.codec},
        {"SessionId", r.session_id},
        {"Volume", r.volume},
        {"Speed", r.speed},
        {"VoiceType", r.voice_type},
        {"EmotionCategory", r.emotion_category},
        {"EmotionIntensity", r.emotion_intensity},
    };
    // The texts are UTF-8 already; replace rather than throw should one not be.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<HeaderList> build_header_map(const HeaderMap& headers) {
    HeaderList list;
    // Stops at the first bad name or value; because the map is unordered, the order of headers in
    // the list is not fixed.
    for (const auto& [name, value] : headers) {
        if (!is_field_name(name)) return fail("invalid header name", TTS_EXCHANGE_FAILED);
        if (!is_valid_header_value(value))
            return fail("invalid value for header " + name, TTS_EXCHANGE_FAILED);
        list.emplace_back(name, value);
    }
    return list;
}

TtsClient TtsClient::from_config(TtsConfig config, TtsEndpoint endpoint) {
    TtsClient c;
    c.secret_id = std::move(config.secret_id);
    c.secret_key = std::move(config.secret_key);
    // Copied before endpoint is moved, since a moved-from endpoint.host has an unspecified value.
    c.host = endpoint.host;
    c.endpoint = std::move(endpoint);
    return c;
}

std::string TtsClient::sign_request(std::string_view payload, int64_t timestamp) const {
    return tc3_authorization({secret_id, secret_key}, host, service, payload, timestamp);
}

std::string TtsClient::utc_date(int64_t timestamp) {
    return tc3_utc_date(timestamp);
}

// Takes the message first and the key second, and passes them to the free function key first.
std::string TtsClient::hmac_sha256(std::string_view message, std::string_view key) {
    return tavori::hmac_sha256(key, message);
}

// Taking client and request by value places them in the coroutine frame, so they stay alive across
// the co_await.
boost::asio::awaitable<Result<nlohmann::json>> TtsClient::text_to_voice(
    TtsClient client, TextToVoiceRequest request) {
    const int64_t t = static_cast<int64_t>(std::time(nullptr));
    const std::string payload = text_to_voice_request_serialize(request);
    HeaderMap map{
        {"Authorization", client.sign_request(payload, t)},
        {"Content-Type", std::string(TC3_CONTENT_TYPE)},
        {"Host", client.host},
        {"X-TC-Action", "TextToVoice"},
        {"X-TC-Timestamp", std::to_string(t)},
        {"X-TC-Version", std::string(TTS_VERSION)},
    };
    auto headers = build_header_map(map);
    if (!headers) co_return tl::unexpected(headers.error());

    HttpRequest http;
    http.method = "POST";
    http.url = "https://" + client.host + "/";
    http.headers = std::move(*headers);
    http.body = payload;
    http.connect_timeout = client.endpoint.connect_timeout;
    http.total_timeout = client.endpoint.total_timeout;
    http.extra_ca_file = client.endpoint.extra_ca_file;
    // Each call its own connection: a signed request is never replayed on a reused one.
    http.fresh_connection = true;
    http.max_body_bytes = TTS_MAX_ANSWER_BYTES;

    auto answer = co_await http_fetch(std::move(http));
    // An error carrying CURLE_FILESIZE_EXCEEDED becomes TTS_ANSWER_TOO_LARGE; every other fetch
    // failure becomes TTS_EXCHANGE_FAILED.
    if (!answer && answer.error().code == CURLE_FILESIZE_EXCEEDED)
        co_return fail(answer.error().message, TTS_ANSWER_TOO_LARGE);
    if (!answer) co_return fail(answer.error().message, TTS_EXCHANGE_FAILED);

    auto json = parse_json(take_body_text(*answer));
    if (json.is_discarded()) co_return fail("the answer is not JSON", TTS_ANSWER_NOT_JSON);
    // A JSON answer that is not an object, or has no "Response" member, yields JSON null rather
    // than a failure.
    if (json.is_object() && json.contains("Response")) co_return json["Response"];
    co_return nlohmann::json(nullptr);
}

}  // namespace tavori
