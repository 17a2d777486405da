#include "tts/tts_client.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/digest.h"
#include "common/json.h"
#include "common/text.h"
#include "tts/tc3_signer.h"

namespace tavori {
namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    std::string lower = lower_ascii(content_type);
    size_t pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string v = lower.substr(pos + 8);
    v = v.substr(0, v.find(';'));
    std::string_view t = trim_white_space(v);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return std::string(t);
}

std::string decode_with(std::string_view bytes, const std::string& charset) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset.c_str(), &err);
    if (U_FAILURE(err)) return utf8_lossy(bytes);  // an unknown label reads as UTF-8
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, err);
    ucnv_close(conv);
    if (U_FAILURE(err)) return utf8_lossy(bytes);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string text_to_voice_request_serialize(const TextToVoiceRequest& r) {
    std::string out = "{\"Text\":";
    append_json_string(out, r.text);
    out += ",\"Codec\":";
    append_json_string(out, r.codec);
    out += ",\"SessionId\":";
    append_json_string(out, r.session_id);
    out += ",\"Volume\":" + std::to_string(r.volume);
    out += ",\"Speed\":" + std::to_string(r.speed);
    out += ",\"VoiceType\":" + std::to_string(r.voice_type);
    out += ",\"EmotionCategory\":";
    append_json_string(out, r.emotion_category);
    out += ",\"EmotionIntensity\":" + std::to_string(r.emotion_intensity);
    out += "}";
    return out;
}

Result<HeaderList> build_header_map(const HeaderMap& headers) {
    HeaderList list;
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](unsigned char c) { return is_token_char(c); }))
            return fail("invalid header name", TTS_EXCHANGE_FAILED);
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return fail("invalid value for header " + name, TTS_EXCHANGE_FAILED);
        list.emplace_back(name, value);
    }
    return list;
}

std::string decode_body_text(const HttpResponse& response) {
    std::string_view body = response.body;
    if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_with(body.substr(2), "UTF-16LE");
    if (body.starts_with("\xFE\xFF")) return decode_with(body.substr(2), "UTF-16BE");
    std::string charset;
    for (const auto& [name, value] : response.headers)
        if (lower_ascii(name) == "content-type") charset = charset_of(value);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
    return decode_with(body, charset);
}

TtsClient TtsClient::from_config(TtsConfig config, TtsEndpoint endpoint) {
    TtsClient c;
    c.secret_id = std::move(config.secret_id);
    c.secret_key = std::move(config.secret_key);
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

std::string TtsClient::hmac_sha256(std::string_view message, std::string_view key) {
    return tavori::hmac_sha256(key, message);
}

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
    if (!answer && answer.error().code == CURLE_FILESIZE_EXCEEDED)
        co_return fail(answer.error().message, TTS_ANSWER_TOO_LARGE);
    if (!answer) co_return fail(answer.error().message, TTS_EXCHANGE_FAILED);

    auto json = parse_json(decode_body_text(*answer));
    if (json.is_discarded()) co_return fail("the answer is not JSON", TTS_ANSWER_NOT_JSON);
    if (json.is_object() && json.contains("Response")) co_return json["Response"];
    co_return nlohmann::json(nullptr);
}

}  // namespace tavori
