#pragma once
// The user's folders, following the XDG base-directory and user-dirs rules.
#include <filesystem>

#include "common/result.h"

namespace tavori {

inline constexpr const char* APP_IDENTIFIER = "com.quelt.tavtools";

// $XDG_DATA_HOME/com.quelt.tavtools (else ~/.local/share/com.quelt.tavtools).
[[nodiscard]] Result<std::filesystem::path> app_data_dir();
// app_data_dir()/logs
[[nodiscard]] Result<std::filesystem::path> app_log_dir();
// XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents.
[[nodiscard]] Result<std::filesystem::path> documents_dir();

}  // namespace tavori
