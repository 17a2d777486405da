/*
 * Maps a speech request to its cached WAV file, and reads and writes those files. The request's
 * text and voice settings are joined into key text and hashed to a 32-digit key. The key picks a
 * path two folders deep under the Documents base. A hit is opened as a FileBody and sent straight
 * from the file; a miss is written through a temporary file, after stale temporaries in that
 * folder are swept. Replies for either case share one header builder, which sets the WAV type and
 * a download name made of the text and the key.
 */
#include "http_server/audio_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/digest.h"
#include "common/http_client.h"

namespace tavori {

// The text comes first, then each setting after its own "_", so two requests that differ in any
// one setting get different key text.
std::string cache_key_text(std::string_view text, const SpeechRequest& r) {
    std::string s(text);
    s.append("_").append(std::to_string(r.volume));
    s.append("_").append(std::to_string(r.speed));
    s.append("_").append(std::to_string(r.role));
    s.append("_").append(r.emotion_category);
    s.append("_").append(std::to_string(r.emotion_intensity));
    return s;
}

std::string cache_key(std::string_view text, const SpeechRequest& request) {
    return md5_hex(cache_key_text(text, request));
}

// For a key starting "0123456789abcdef" the entry is
// base/Tavtools/Cache/audio/0123/456789abcdef/<key>.wav; the key needs at least 4 characters, or
// substr(4, 12) throws.
std::filesystem::path cache_entry_path(const std::filesystem::path& base, std::string_view key) {
    return base / "Tavtools" / "Cache" / "audio" / std::string(key.substr(0, 4)) /
           std::string(key.substr(4, 12)) / (std::string(key) + ".wav");
}

tl::expected<std::filesystem::path, std::string> audio_cache_dir(const AppAccess& app,
                                                                 bool create) {
    auto docs = app.documents_dir();
    if (!docs) return tl::unexpected("获取缓存目录失败: " + docs.error().message);
    // A lookup skips creation, so a read never makes folders; only the Documents folder itself is
    // created here, never the entry's subfolders.
    if (!create) return *docs;
    std::error_code ec;
    std::filesystem::create_directories(*docs, ec);
    if (ec) return tl::unexpected("创建目录失败: " + os_error(ec.value()));
    return *docs;
}

bool path_present(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::shared_ptr<FileBody>> open_cache_entry(const std::filesystem::path& entry) {
    // O_NONBLOCK: a FIFO in the entry's place must not hang the open.
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error(errno), errno);
    // Wrapping the descriptor before the checks lets the FileBody destructor close it on every
    // later failure return.
    auto file = std::make_shared<FileBody>(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno), errno);
    // Only a plain file has a length to promise; a device could send for ever.
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR), EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL), EINVAL);
    file->size = static_cast<uint64_t>(st.st_size);
    return file;
}

namespace {

// ".<32 hex digits>.wav.<36-character uuid>.tmp", as write_cache_entry names them.
bool is_our_temporary(std::string_view name) {
    constexpr size_t KEY = 32, UUID = 36;
    // The name must be exactly 78 characters: a dot, 32 key digits, ".wav.", 36 id characters and
    // ".tmp".
    if (name.size() != 1 + KEY + 5 + UUID + 4 || name[0] != '.' ||
        name.substr(1 + KEY, 5) != ".wav." || !name.ends_with(".tmp"))
        return false;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto uuid = [&](char c) { return hex(c) || c == '-'; };
    std::string_view key = name.substr(1, KEY), id = name.substr(1 + KEY + 5, UUID);
    return std::all_of(key.begin(), key.end(), hex) && std::all_of(id.begin(), id.end(), uuid);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::filesystem::file_time_type older_than, bool recursive) {
    namespace fs = std::filesystem;
    auto consider = [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (!is_our_temporary(e.path().filename().string())) return;
        // symlink_status inspects the entry itself, so a link named like a temporary is left
        // alone; a status error also skips the entry.
        if (!fs::is_regular_file(e.symlink_status(ec))) return;  // never follow a link
        auto written = e.last_write_time(ec);
        if (!ec && written < older_than) fs::remove(e.path(), ec);
    };
    std::error_code ec;
    if (recursive) {
        // Iteration stops at the first error, so an unreadable or missing folder removes nothing
        // and reports nothing.
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            consider(*it);
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            consider(*it);
    }
}

Result<void> write_cache_entry(const std::filesystem::path& entry, std::string_view bytes) {
    // A crash in the middle of a write leaves its temporary: gone once a minute old.
    remove_stale_temporaries(
        entry.parent_path(),
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), false);
    // Entries are for every reader of the cache, as open(2) with 0644 would make them.
    return replace_file(entry, bytes, {.mode = umasked(0644)});
}

std::optional<std::string> content_disposition(std::string_view filename) {
    if (!is_valid_header_value(filename)) return std::nullopt;
    // Example: my;clip.wav holds a semicolon, so it becomes filename="my;clip.wav" with
    // filename*=UTF-8''my%3Bclip.wav beside it.
    std::string value = "attachment; filename=";
    // These would end the parameter or start a quoted string in the unquoted form.
    if (filename.find_first_of("\"\\;,") == std::string_view::npos) {
        value.append(filename);
        return value;
    }
    value.push_back('"');
    for (char c : filename) {
        if (c == '"' || c == '\\') value.push_back('\\');
        value.push_back(c);
    }
    value.append("\"; filename*=UTF-8''");
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Every byte outside letters, digits and the listed marks is percent-encoded as two upper-case
    // hex digits, including each byte of a multi-byte UTF-8 character.
    for (unsigned char c : filename) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
            value.push_back(static_cast<char>(c));
        } else {
            value.push_back('%');
            value.push_back(HEX[c >> 4]);
            value.push_back(HEX[c & 15]);
        }
    }
    return value;
}

namespace {

HttpReply audio_head(std::string_view text, std::string_view key) {
    HttpReply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "audio/wav; charset=utf-8");
    std::string name(text);
    // The download name is the text, "_", the key and ".wav"; when content_disposition refuses it,
    // the reply goes out without that header.
    name.append("_").append(key).append(".wav");
    if (auto disposition = content_disposition(name))
        reply.headers.emplace_back("Content-Disposition", std::move(*disposition));
    return reply;
}

}  // namespace

HttpReply audio_reply(std::string_view text, std::string_view key, std::string body) {
    HttpReply reply = audio_head(text, key);
    reply.body = std::move(body);
    return reply;
}

HttpReply audio_reply(std::string_view text, std::string_view key, std::shared_ptr<FileBody> file) {
    HttpReply reply = audio_head(text, key);
    reply.file = std::move(file);
    return reply;
}

}  // namespace tavori
