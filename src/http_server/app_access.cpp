/*
 * Builds the file-backed AppAccess: read_setting loads the named store from the application data
 * folder, parses it as one JSON object and returns the member under the key, while documents_dir
 * defers to the shared path helper.
 */
#include "http_server/app_access.h"

#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"

namespace tavori {

AppAccess file_app_access() {
    AppAccess app;
    app.read_setting = [](std::string_view store_file,
                          std::string_view key) -> Result<std::optional<nlohmann::json>> {
        auto dir = app_data_dir();
        if (!dir) return tl::unexpected(dir.error());
        const auto path = *dir / std::string(store_file);
        auto text = read_whole_file(path);
        // A missing store (ENOENT) is an empty answer rather than a failure; any other read error
        // is reported with its own code.
        if (!text && text.error().code == ENOENT)
            return std::optional<nlohmann::json>{};  // no store yet
        if (!text)
            return fail("the store " + path.string() + " cannot be read: " + text.error().message,
                        text.error().code);
        auto store = parse_json(*text);
        if (store.is_discarded() || !store.is_object())
            return fail("the store " + path.string() + " is not a JSON object");
        auto it = store.find(std::string(key));
        if (it == store.end()) return std::optional<nlohmann::json>{};
        return std::optional<nlohmann::json>(std::move(*it));
    };
    app.documents_dir = [] { return documents_dir(); };
    return app;
}

}  // namespace tavori
