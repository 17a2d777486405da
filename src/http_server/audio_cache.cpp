#include "http_server/audio_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/digest.h"

namespace tavori {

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

std::filesystem::path cache_entry_path(const std::filesystem::path& base, std::string_view key) {
    return base / "Tavtools" / "Cache" / "audio" / std::string(key.substr(0, 4)) /
           std::string(key.substr(4, 12)) / (std::string(key) + ".wav");
}

tl::expected<std::filesystem::path, std::string> audio_cache_dir(const AppHandle& app) {
    auto docs = app.documents_dir();
    if (!docs) return tl::unexpected("获取缓存目录失败: " + docs.error().message);
    std::error_code ec;
    std::filesystem::create_directories(*docs, ec);
    if (ec) return tl::unexpected("创建目录失败: " + os_error_text(ec.value()));
    return *docs;
}

std::string os_error_text(int error_number) {
    char buf[256];
    const char* msg = strerror_r(error_number, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno), errno);
    // Read straight into the result: a cache hit copies the clip once, from the kernel.
    std::string data;
    struct stat st {};
    size_t expected =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    data.resize(expected + 1);  // one spare byte sees the end (or growth) without a second call
    size_t used = 0;
    while (true) {
        if (used == data.size()) data.resize(data.size() * 2 + 65536);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e), e);
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

bool path_present(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status write_cache_entry(const std::filesystem::path& entry, std::string_view bytes) {
    // A unique name per writer: two writers of one key never share a file.
    const auto tmp =
        entry.parent_path() / ("." + entry.filename().string() + "." + uuid_v4() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno), errno);
    auto abandon = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(os_error_text(e), e);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Synced before the rename, so a crash never leaves a named but empty entry.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(e), e);
    }
    if (::rename(tmp.c_str(), entry.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(e), e);
    }
    return {};
}

HttpReply audio_reply(std::string_view text, std::string_view key, std::string body) {
    HttpReply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "audio/wav; charset=utf-8");
    std::string disposition = "attachment; filename=";
    disposition.append(text).append("_").append(key).append(".wav");
    bool valid = true;
    for (unsigned char c : disposition)
        if ((c < 0x20 && c != '\t') || c == 0x7F) valid = false;
    if (valid) reply.headers.emplace_back("Content-Disposition", std::move(disposition));
    reply.body = std::move(body);
    return reply;
}

}  // namespace tavori
