/*
 * Turns library calls into the forms the host side uses: coroutines that forward greeting,
 * live-page lookup and server start-up, and a converter from embedded asset responses to scheme
 * responses. Live-page failures become their message text, and successes become compact JSON text.
 */
#include "lib/adapters.h"

#include <strings.h>

#include "assets/asset_table.h"
#include "commands/live/live_commands.h"
#include "common/console.h"

namespace tavori {

boost::asio::awaitable<std::string> call_greet_you(std::string name) {
    co_return co_await greet_you(std::move(name));
}

boost::asio::awaitable<tl::expected<std::string, std::string>> call_get_live_html(
    std::string url, LiveCookie live_cookie) {
    LiveSettings settings;
    // Each call reads the stored cookie again; a failed read passes its error on unchanged,
    // otherwise the stored setting is converted.
    settings.read_cookie = [live_cookie = std::move(live_cookie)]() -> Result<std::string> {
        auto stored = live_cookie();
        if (!stored) return tl::unexpected(stored.error());
        return live_cookie_from_setting(*stored);
    };
    auto info = co_await get_live_html(std::move(url), std::move(settings));
    if (!info) co_return tl::unexpected(info.error().message);
    // An indent of -1 gives compact output, and invalid UTF-8 in strings is replaced instead of
    // throwing.
    co_return to_json(*info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

host::SchemeResponse serve_app_asset(std::string_view uri) {
    AssetResponse a = serve_asset(embedded_assets(), uri, host::CONTENT_ORIGIN);
    host::SchemeResponse r{static_cast<unsigned>(a.status), std::move(a.content_type), {}, std::move(a.body)};
    for (auto& [name, value] : a.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) continue;  // set from content_type
        r.headers.emplace_back(std::move(name), std::move(value));
    }
    return r;
}

boost::asio::awaitable<Status> run_local_service(ServerSettings settings) {
    co_return co_await start_server(std::move(settings));
}

}  // namespace tavori
