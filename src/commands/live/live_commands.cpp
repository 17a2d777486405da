/*
 * Backs the page's commands: live_cookie_from_setting checks the stored cookie value,
 * get_live_html logs the URL and awaits a LivePageFetcher for it, and greet_you builds a fixed
 * greeting.
 */
#include "commands/live/live_commands.h"

#include "common/console.h"

namespace tavori {

Result<std::string> live_cookie_from_setting(const std::optional<nlohmann::json>& stored) {
    if (!stored || stored->is_null()) return std::string();
    if (!stored->is_string())
        return fail(std::string("the setting ") + LIVE_COOKIE_KEY + " is not a string");
    return stored->get<std::string>();
}

boost::asio::awaitable<Result<LiveRoomInfo>> get_live_html(std::string url, LiveSettings settings) {
    console_out("调用了get_live_html " + url);
    auto fetcher = LivePageFetcher::for_url(std::move(url), std::move(settings));
    // A fetcher that for_url could not make and a failed fetch give the same error.
    if (!fetcher) co_return fail("This failed!");
    auto info = co_await fetcher->fetch();
    if (!info) co_return fail("This failed!");
    co_return std::move(*info);
}

boost::asio::awaitable<std::string> greet_you(std::string name) {
    console_out("调用了greet_you " + name);
    co_return "Hello, " + name + "! You've been greeted from C++!";
}

}  // namespace tavori
