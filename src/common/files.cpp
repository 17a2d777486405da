#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/digest.h"

namespace tavori {
namespace {

Error os_error_of(int error_number) {
    return Error{error_number, os_error(error_number)};
}

tl::unexpected<Error> os_failure(int error_number) {
    return tl::unexpected(os_error_of(error_number));
}

}  // namespace

std::string os_error(int error_number) {
    char buf[256];
    const char* msg = strerror_r(error_number, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error(std::string_view what, int error_number) {
    return std::string(what) + ": " + os_error(error_number);
}

tl::unexpected<Error> os_failure(std::string_view what, int error_number) {
    return tl::unexpected(Error{error_number, os_error(what, error_number)});
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the file's place must not hang the reader until a writer comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_failure(errno);
    auto failed = [fd](int e) {
        ::close(fd);
        return os_failure(e);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    // Read straight into the result: one spare byte sees the end (or growth) without a
    // second call.
    std::string data;
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    while (true) {
        if (used == data.size()) data.resize(data.size() * 2 + 65536);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

mode_t umasked(mode_t requested) {
    // umask() cannot be read without setting it, for every thread at once: /proc tells it.
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Umask:")) return mode_t(std::stoul(line.substr(6), nullptr, 8));
        return mode_t(022);
    }();
    return requested & ~mask;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> replace_file(const std::filesystem::path& target,
                          const std::function<Result<void>(int fd)>& fill, ReplaceOptions options) {
    struct stat there {};
    if (options.must_not_exist && ::lstat(target.c_str(), &there) == 0) return os_failure(EEXIST);
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // A name of its own per writer: two writers of one target never share a temporary.
    const std::filesystem::path tmp =
        folder / ("." + target.filename().string() + "." + uuid_v4() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_failure(errno);
    auto abandon = [&](Error error) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return tl::unexpected(std::move(error));
    };
    if (auto filled = fill(fd); !filled) return abandon(filled.error());
    if (::fchmod(fd, options.mode & 0777) != 0) return abandon(os_error_of(errno));
    // Synced before the rename, so a crash never leaves the target named but empty.
    if (::fsync(fd) != 0) return abandon(os_error_of(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(os_error_of(errno));
    const int renamed = options.must_not_exist ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD,
                                                             target.c_str(), RENAME_NOREPLACE)
                                               : ::rename(tmp.c_str(), target.c_str());
    if (renamed != 0) return abandon(os_error_of(errno));
    // The rename itself lasts once the folder is synced. The file is in place by now, so a
    // failure here is not reported as a failed write.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          ReplaceOptions options) {
    return replace_file(
        target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

}  // namespace tavori
