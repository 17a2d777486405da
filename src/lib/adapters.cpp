#include "lib/adapters.h"

#include "commands/live/live_commands.h"
#include "common/console.h"

namespace tavori {

boost::asio::awaitable<std::string> call_greet_you(std::string name) {
    co_return co_await greet_you(std::move(name));
}

boost::asio::awaitable<tl::expected<std::string, std::string>> call_get_live_html(
    std::string url, LiveCookie live_cookie) {
    LiveSettings settings;
    settings.read_cookie = [live_cookie = std::move(live_cookie)]() -> Result<std::string> {
        auto stored = live_cookie();
        if (!stored) return tl::unexpected(stored.error());
        return live_cookie_from_setting(*stored);
    };
    auto info = co_await get_live_html(std::move(url), std::move(settings));
    if (!info) co_return tl::unexpected(info.error().message);
    co_return to_json(*info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stand-in page until the content table lands.

host::SchemeResponse serve_app_asset(std::string_view) {
    return host::SchemeResponse{
        200,
        "text/html",
        {{"Access-Control-Allow-Origin", std::string(host::CONTENT_ORIGIN)}},
        "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Tavori</title></head>"
        "<body><div id=\"app\"><div class=\"loadingDom\">Loading...</div></div></body></html>"};
}

boost::asio::awaitable<Status> run_local_service(ServerSettings settings) {
    co_return co_await start_server(std::move(settings));
}

}  // namespace tavori
