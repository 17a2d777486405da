#include "common/json.h"

#include <cerrno>

#include "common/files.h"

namespace tavori {
namespace {

template <class Json>
Json parse_bounded(std::string_view text) {
    bool too_deep = false;
    // The callback's depth counts the containers around the one that starts; a refused
    // container is never built, so nothing deep exists even while the parse goes on.
    auto limit = [&too_deep](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= JSON_MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        return true;
    };
    Json value = Json::parse(text, limit, false);
    if (too_deep) return Json(Json::value_t::discarded);
    return value;
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
    return parse_bounded<nlohmann::json>(text);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
    return parse_bounded<nlohmann::ordered_json>(text);
}

Result<std::optional<nlohmann::ordered_json>> read_store_file(const std::filesystem::path& file) {
    auto text = read_whole_file(file);
    if (!text && text.error().code == ENOENT) return std::nullopt;
    if (!text)
        return fail("the store " + file.string() + " cannot be read: " + text.error().message,
                    text.error().code);
    auto store = parse_ordered_json(*text);
    if (store.is_discarded() || !store.is_object())
        return fail("the store " + file.string() + " is not a JSON object");
    return store;
}

}  // namespace tavori
