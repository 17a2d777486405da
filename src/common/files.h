#pragma once
// Whole-file reads with the system's error as a value (no iostream exceptions), so callers
// can tell a missing file (Error.code ENOENT) from one that exists but cannot be read.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tavori {

// "<system message> (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);

// The whole file; Error.code is the errno (EISDIR for a folder), Error.message os_error_text.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tavori
