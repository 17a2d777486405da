#pragma once
// The core "path" plugin: path texts and the application's folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

// A baseDir name of the bridge ("AppData", "AppLocalData", "Document", "Resource", "AppLog")
// -> its path variable; nothing for other names.
[[nodiscard]] std::optional<std::string_view> base_dir_variable(std::string_view name);

// The folder a baseDir name stands for.
[[nodiscard]] Result<std::filesystem::path> base_directory(const App& app, std::string_view name);

// Lexical form without "." and "..", without a trailing "/" (root stays "/"); "" -> ".".
[[nodiscard]] std::string normalize_path(std::string_view path);

[[nodiscard]] Plugin path_plugin();

}  // namespace host
