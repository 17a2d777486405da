#pragma once
// Files with the system's error as a value (no iostream exceptions): whole-file reads, and
// replacing a file so that a reader or a crash finds the old file or the new one, never a part.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavori {

// "<system message> (os error N)", and with "<what>: " before it.
[[nodiscard]] std::string os_error(int error_number);
[[nodiscard]] std::string os_error(std::string_view what, int error_number);
// A failure with Error.code the errno and Error.message os_error(what, error_number).
[[nodiscard]] tl::unexpected<Error> os_failure(std::string_view what, int error_number);

// The whole file; Error.code is the errno (EISDIR for a folder), Error.message os_error.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// The permission bits open(2) gives a new file asked for with `requested`, under the
// process's umask (read once).
[[nodiscard]] mode_t umasked(mode_t requested);

struct ReplaceOptions {
    mode_t mode = 0600;           // the new file's permission bits, exactly as given
    bool must_not_exist = false;  // fail with EEXIST rather than replace what is there
};

// Fills a temporary file beside `target` (".<name>.<uuid>.tmp", created exclusively and
// close-on-exec), syncs it, renames it over the target and syncs the folder. The folder must
// exist. `fill` writes the content through the descriptor; its failure, like every other,
// removes the temporary and leaves the target as it was. Error.code is the errno,
// Error.message os_error.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target,
                                        const std::function<Result<void>(int fd)>& fill,
                                        ReplaceOptions options = {});
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        ReplaceOptions options = {});

// All of `bytes` to `fd`, again after EINTR; Error.code is the errno.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

}  // namespace tavori
