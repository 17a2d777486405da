/*
 * Answers GET /generateAudio requests in two stages. prepare_speech does every step that needs no
 * network (credentials, text choice, cache lookup) and yields either a final reply or a CloudJob.
 * generate_from_cloud then makes the cloud call, decodes the clip, stores it in the cache and
 * builds the audio reply. generate_audio chains the two stages, and generate_audio_handler does
 * the same after decoding the raw query. Every failure becomes a JSON reply that carries one of
 * the SpeechCode numbers.
 */
#include "http_server/speech.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "common/console.h"
#include "common/digest.h"
#include "common/text.h"
#include "http_server/audio_cache.h"
#include "http_server/prepared_lines.h"
#include "tts/tts_client.h"
#include "tts/tts_config.h"

namespace tavori {
namespace {

// 1007 and up: failures that the first six codes do not name.
enum SpeechCode : int64_t {
    STORE_FAILED = 1001,
    NO_NON_BLANK_LINE = 1002,
    LINES_UNREADABLE = 1003,
    NO_SUCH_FILE = 1004,
    CLOUD_ERROR = 1005,
    GENERATION_FAILED = 1006,
    NO_CREDENTIALS = 1007,
    BAD_CREDENTIALS = 1008,
    NOTHING_TO_SPEAK = 1009,
    NO_DOCUMENTS = 1010,
    CACHE_UNREADABLE = 1011,
    ANSWER_NOT_JSON = 1012,
    ANSWER_WITHOUT_AUDIO = 1013,
    AUDIO_NOT_BASE64 = 1014,
};

// Builds a JSON failure reply from a code and a message; the third JsonReply field is always left
// empty here.
HttpReply coded(int64_t code, nlohmann::json message) {
    return to_http(JsonReply{code, std::move(message), std::nullopt});
}

// The prepared-lines file name for `file`, or nullopt when it is not a plain name.
std::optional<std::string> lines_file_name(std::string name) {
    // A backslash, slash, colon or NUL byte anywhere rejects the name, so the result can only name
    // a file directly inside the txt folder; the view is built with length 4 so that the NUL is
    // part of the set.
    if (name.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos) return std::nullopt;
    while (name.ends_with(".txt")) name.resize(name.size() - 4);
    return name + ".txt";
}

// The chosen text, or the reply that ends the request.
tl::expected<std::string, HttpReply> text_from_file(const std::string& file, const AppAccess& app) {
    // The checks run in a fixed order, each ending the request with its own code: the Documents
    // folder (1010), a usable name and an existing file (both 1004), a readable file and valid
    // UTF-8 (both 1003), then at least one non-blank line (1002).
    auto docs = app.documents_dir();
    if (!docs)
        return tl::unexpected(
            coded(NO_DOCUMENTS, "Documents folder unavailable: " + docs.error().message));
    auto name = lines_file_name(file);
    if (!name) return tl::unexpected(coded(NO_SUCH_FILE, "The file does not exist"));
    const auto path = *docs / "Tavtools" / "Data" / "txt" / *name;
    if (!path_present(path)) return tl::unexpected(coded(NO_SUCH_FILE, "The file does not exist"));
    auto content = read_whole_file(path);
    if (!content) return tl::unexpected(coded(LINES_UNREADABLE, content.error().message));
    if (!is_valid_utf8(*content))
        return tl::unexpected(coded(LINES_UNREADABLE, "stream did not contain valid UTF-8"));
    auto lines = collect_non_blank_lines(*content);
    if (lines.empty()) return tl::unexpected(coded(NO_NON_BLANK_LINE, "没有非空行可以随机选择！"));
    // One non-blank line is picked by an index below the line count and trimmed before the
    // template renderer sees it; the rendered result is what gets spoken and what the cache key is
    // built from.
    const std::string& line = lines[thread_random_index(lines.size())];
    return render_text_template(trim_white_space(line));
}

// The credentials under "qcloud", or the reply that ends the request.
tl::expected<TtsConfig, HttpReply> read_credentials(const AppAccess& app) {
    // A store failure (1001) is kept apart from a missing setting (1007); an explicit JSON null
    // under "qcloud" counts as missing.
    auto value = app.read_setting("settings.json", "qcloud");
    if (!value)
        return tl::unexpected(
            coded(STORE_FAILED, "Failed to access store: " + value.error().message));
    if (!*value || (*value)->is_null())
        return tl::unexpected(
            coded(NO_CREDENTIALS, "No cloud credentials: the setting \"qcloud\" is missing"));
    const nlohmann::json& q = **value;
    auto bad = [] {
        return tl::unexpected(coded(
            BAD_CREDENTIALS, "Cloud credentials need the texts \"secretId\" and \"secretKey\""));
    };
    // Anything but an object holding string secretId and secretKey values, or a pair that
    // tts_config_from_value rejects, gets the same 1008 reply.
    if (!q.is_object()) return bad();
    auto id = q.find("secretId");
    auto key = q.find("secretKey");
    if (id == q.end() || key == q.end() || !id->is_string() || !key->is_string()) return bad();
    auto config = tts_config_from_value({{"secret_id", *id}, {"secret_key", *key}});
    if (!config) return bad();
    return std::move(*config);
}

// Temporaries that crashed writers left anywhere in the cache go with the first write of
// a run; later writes clean their own folder (write_cache_entry).
void sweep_cache_once(const std::filesystem::path& cache_root) {
    // The static flag lives for the whole process and is shared by all threads; exchange lets only
    // the first caller run the sweep, even when writes race.
    static std::atomic<bool> swept{false};
    if (swept.exchange(true)) return;
    remove_stale_temporaries(
        cache_root, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), true);
}

}  // namespace

SpeechSettings speech_settings_from_env(AppAccess app) {
    SpeechSettings s;
    s.app = std::move(app);
    // Empty variables count as unset, so the defaults in SpeechSettings remain.
    if (const char* host = std::getenv("TAVORI_TTS_HOST"); host && *host) s.tts_host = host;
    if (const char* ca = std::getenv("TAVORI_CA_FILE"); ca && *ca) s.extra_ca_file = ca;
    if (const char* ms = std::getenv("TAVORI_TTS_TIMEOUT_MS"); ms && *ms) {
        char* end = nullptr;
        // Only a whole positive decimal replaces the total timeout: "1500" gives 1500 ms, while
        // "15s", "0" or "-5" leave the 30-second default.
        long long v = std::strtoll(ms, &end, 10);
        if (end && *end == '\0' && v > 0) s.tts_total_timeout = std::chrono::milliseconds(v);
    }
    return s;
}

SpeechStep prepare_speech(SpeechRequest request, const SpeechSettings& settings) {
    const AppAccess& app = settings.app;

    // Credentials are read first, so a request without valid credentials fails even when its clip
    // is already cached.
    auto config = read_credentials(app);
    if (!config) return std::move(config.error());

    std::string text;
    // A file name wins over text when the query gives both.
    if (request.file) {
        auto chosen = text_from_file(*request.file, app);
        if (!chosen) return std::move(chosen.error());
        text = std::move(*chosen);
    } else if (request.text) {
        text = *request.text;
    } else {
        return coded(NOTHING_TO_SPEAK, "Nothing to speak: give \"text\" or \"file\"");
    }

    // The Documents folder is made only for a miss: a hit's entry lies inside it.
    auto base = audio_cache_dir(app, false);
    if (!base) return coded(NO_DOCUMENTS, base.error());
    std::string key = cache_key(text, request);
    auto entry = cache_entry_path(*base, key);

    // A hit is answered right here, with the opened entry as the body, and never touches the
    // network; an entry that is present but cannot be opened gets 1011 rather than a fresh
    // generation.
    if (path_present(entry)) {
        auto file = open_cache_entry(entry);
        if (!file)
            return coded(CACHE_UNREADABLE, "Failed to read cached audio: " + file.error().message);
        console_out("文件已存在，从缓存读取 " + entry.string());
        return audio_reply(text, key, std::move(*file));
    }
    // On a miss the folder is created before the cloud call, so a Documents folder that cannot be
    // made fails with 1010 without contacting the cloud.
    if (auto made = audio_cache_dir(app, true); !made) return coded(NO_DOCUMENTS, made.error());
    return CloudJob{std::move(*config), std::move(request), std::move(text), std::move(key),
                    std::move(entry)};
}

SpeechStep prepare_speech_query(std::string_view query, const SpeechSettings& settings) {
    auto request = speech_request_from_query(query);
    if (!request) return plain_text_reply(400, std::move(request.error()));
    return prepare_speech(std::move(*request), settings);
}

// GCC 12 warns falsely about this coroutine's frame (Asio's own frame allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<HttpReply> generate_from_cloud(CloudJob job,
                                                      const SpeechSettings& settings) {
    const SpeechRequest& request = job.request;
    TextToVoiceRequest cloud_request{
        .text = job.text,
        .codec = "wav",
        .session_id = uuid_v4(),
        .volume = request.volume,
        .speed = request.speed,
        .voice_type = request.role,
        .emotion_category = request.emotion_category,
        .emotion_intensity = request.emotion_intensity,
    };
    const auto& entry = job.entry;

    TtsEndpoint endpoint{settings.tts_host, settings.extra_ca_file, settings.tts_connect_timeout,
                         settings.tts_total_timeout};
    auto answer = co_await TtsClient::text_to_voice(
        TtsClient::from_config(std::move(job.config), endpoint), std::move(cloud_request));
    // Not-JSON and oversized answers count as answered so that they get their own replies (1012);
    // every other client failure, timeouts included, collapses into 1006.
    const bool answered = answer || answer.error().code == TTS_ANSWER_NOT_JSON ||
                          answer.error().code == TTS_ANSWER_TOO_LARGE;
    if (!answered) co_return coded(GENERATION_FAILED, "Generation failed!");
    // The miss is logged only after the cloud has replied.
    console_out("文件不存在，在线生成 " + entry.string());
    if (!answer && answer.error().code == TTS_ANSWER_TOO_LARGE)
        co_return coded(ANSWER_NOT_JSON, "The cloud's answer is larger than " +
                                             std::to_string(TTS_MAX_ANSWER_BYTES >> 20) + " MiB");
    if (!answer) co_return coded(ANSWER_NOT_JSON, "The cloud's answer is not JSON");

    const nlohmann::json& r = *answer;
    // A cloud error object wins over any audio. Its Message is passed on unchanged, and the
    // message is JSON null when the Error value is not an object or has no Message.
    if (r.is_object() && r.contains("Error")) {
        const nlohmann::json& error = r["Error"];
        nlohmann::json message = nullptr;
        if (error.is_object() && error.contains("Message")) message = error["Message"];
        co_return coded(CLOUD_ERROR, std::move(message));
    }
    if (!r.is_object() || !r.contains("Audio") || !r["Audio"].is_string())
        co_return coded(ANSWER_WITHOUT_AUDIO, "The cloud's answer holds no audio");
    // get_ref reads the string in place, which the is_string check just above makes valid.
    auto audio = base64_decode(r["Audio"].get_ref<const std::string&>());
    if (!audio) co_return coded(AUDIO_NOT_BASE64, "The cloud's audio is not valid Base64");

    // The clip goes out even when it cannot be stored; the next request tries again.
    std::error_code ec;
    // Storage problems are only logged: a folder that cannot be made skips the write, and a failed
    // write still leaves the decoded clip to send.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) {
        console_err("创建缓存目录失败: " + os_error(ec.value()));
    } else {
        // Three parent steps from the entry give the root that is swept; the sweep runs only after
        // the folder was made.
        sweep_cache_once(entry.parent_path().parent_path().parent_path());
        if (auto written = write_cache_entry(entry, *audio); !written)
            console_err("写入缓存文件失败: " + written.error().message);
    }
    co_return audio_reply(job.text, job.key, std::move(*audio));
}
#pragma GCC diagnostic pop

boost::asio::awaitable<HttpReply> generate_audio(SpeechRequest request,
                                                 const SpeechSettings& settings) {
    // A cache hit or any failure returns without awaiting anything; only a CloudJob suspends for
    // the network.
    SpeechStep step = prepare_speech(std::move(request), settings);
    if (auto* job = std::get_if<CloudJob>(&step))
        co_return co_await generate_from_cloud(std::move(*job), settings);
    co_return std::move(std::get<HttpReply>(step));
}

boost::asio::awaitable<HttpReply> generate_audio_handler(std::string query,
                                                         const SpeechSettings& settings) {
    auto request = speech_request_from_query(query);
    // A query that does not decode gets a plain-text 400 with the decoder's message, not a coded
    // JSON reply.
    if (!request) co_return plain_text_reply(400, std::move(request.error()));
    co_return co_await generate_audio(std::move(*request), settings);
}

}  // namespace tavori
