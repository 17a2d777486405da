/*
 * Builds an AppHandle whose read_setting reads the named settings store from the application data
 * folder through a stream, parses it without exceptions and returns the member under the key,
 * while documents_dir defers to the shared path helper.
 */
#include "http_server/app_handle.h"

#include <fstream>
#include <sstream>

#include "common/paths.h"

namespace tavori {

AppHandle file_app_handle() {
    AppHandle app;
    app.read_setting = [](std::string_view store_file,
                          std::string_view key) -> Result<std::optional<nlohmann::json>> {
        auto dir = app_data_dir();
        if (!dir) return tl::unexpected(dir.error());
        const auto path = *dir / std::string(store_file);
        std::error_code ec;
        // Only a confirmed absence counts as an empty answer; when the existence check itself
        // errors, the code goes on and the open reports the failure.
        if (!std::filesystem::exists(path, ec) && !ec) return std::optional<nlohmann::json>{};  // no store yet
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("the settings store " + std::string(store_file) + " cannot be read");
        std::stringstream text;
        text << in.rdbuf();
        auto store = nlohmann::json::parse(text.str(), nullptr, false);
        if (store.is_discarded() || !store.is_object())
            return fail("the settings store " + std::string(store_file) + " is not a JSON object");
        auto it = store.find(std::string(key));
        if (it == store.end()) return std::optional<nlohmann::json>{};
        return std::optional<nlohmann::json>(*it);
    };
    app.documents_dir = [] { return documents_dir(); };
    return app;
}

}  // namespace tavori
