#pragma once
// The page's own commands: the live-room lookup and the greeting.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/live/live_room_info.h"
#include "commands/runner/live_page_fetcher.h"
#include "common/result.h"

namespace tavori {

// Settings store key ("settings.json") holding the live-site cookie as a string.
inline constexpr const char* LIVE_COOKIE_KEY = "liveCookie";

// The cookie from the stored value under LIVE_COOKIE_KEY: none or null -> empty
// text; a string -> it; anything else fails.
[[nodiscard]] Result<std::string> live_cookie_from_setting(
    const std::optional<nlohmann::json>& stored);

// Every failure is the error text "This failed!"; the cause is dropped.
[[nodiscard]] boost::asio::awaitable<Result<LiveRoomInfo>> get_live_html(std::string url,
                                                                         LiveSettings settings);

// "Hello, <name>! You've been greeted from C++!"
[[nodiscard]] boost::asio::awaitable<std::string> greet_you(std::string name);

}  // namespace tavori
