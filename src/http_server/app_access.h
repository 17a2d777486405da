#pragma once
// What the local service needs of the running application, and nothing more.
// The application fills it from its store facility; tests fill it over a temp folder.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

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
