#pragma once
// What the local service needs of the running application, and nothing more.
// The shell fills it from its store facility; tests fill it over a temp folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tavori {

struct AppAccess {
    // The value under `key` of the settings store named `store_file`
    // ("settings.json"); nullopt when the store or the key does not exist.
    std::function<Result<std::optional<nlohmann::json>>(std::string_view store_file,
                                                        std::string_view key)>
        read_setting;
    // The user's Documents folder.
    std::function<Result<std::filesystem::path>()> documents_dir;
};

}  // namespace tavori

namespace tavori {

// Until the application's store facility fills it in: "settings.json" and the other
// stores are read from the app data folder on each call; Documents from the XDG user dirs.
[[nodiscard]] AppAccess file_app_access();

}  // namespace tavori
