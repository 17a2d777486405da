#pragma once
// One live-room page lookup: a browser-like GET, the ttwid cookie of the answer,
// and the room record and unique id taken out of the page.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "commands/live/live_room_info.h"
#include "commands/runner/cookie_store.h"
#include "common/http_client.h"
#include "common/result.h"

namespace tavori {

// The configured referer.
[[nodiscard]] std::string configured_live_referer();

// What a lookup reads from outside the code.
struct LiveSettings {
    // The live-site cookie (a browser's whole cookie string), read anew for each
    // lookup; empty text when the user has set none. Unset closure: no cookie.
    std::function<Result<std::string>()> read_cookie;
    // The referer: the configured live-room page URL (config/live.json).
    std::string referer = configured_live_referer();
};

struct LivePageFetcher {
    std::string url;        // the request goes to it unchanged
    std::string room_info;  // the processed room text after a successful fetch
    // The fetcher's own client: a cookie store of its own, which carries the cookies
    // a redirect sets to the next hop. Every request goes over a connection of its
    // own; every other option is the HTTP client's default.
    CookieStore client;
    LiveSettings settings;

    [[nodiscard]] static Result<LivePageFetcher> for_url(std::string url, LiveSettings settings);

    // Run once per fetcher. Console lines: the start line, one per cookie of the
    // answer, and the ended-broadcast line; no value of a cookie, room or id.
    [[nodiscard]] boost::asio::awaitable<Result<LiveRoomInfo>> fetch();
};

// The header list of the request, in order; fails when the cookie or the referer
// holds a byte below 0x20 other than tab, or 0x7F. No cookie header when the
// cookie is empty.
[[nodiscard]] Result<HeaderList> live_request_headers(const std::string& cookie,
                                                      const std::string& referer);

}  // namespace tavori
