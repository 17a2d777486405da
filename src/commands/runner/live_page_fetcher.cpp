#include "commands/runner/live_page_fetcher.h"

#include <algorithm>
#include <ctime>

#include "commands/runner/page_extraction.h"
#include "commands/runner/set_cookie.h"
#include "common/body_text.h"
#include "common/console.h"
#include "common/text.h"
#include "live_config.h"

namespace tavori {

namespace {

constexpr int MAX_REDIRECTS = 20;

// The Location of an answer that is a redirect: a 3xx status other than 304 that names one.
std::optional<std::string> redirect_location(long status, const HeaderList& head) {
    if (status < 300 || status >= 400 || status == 304) return std::nullopt;
    for (const auto& [name, value] : head)
        if (iequals(name, "Location")) return value;
    return std::nullopt;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Written on the HTTP client's thread while the fetch waits for its answer.
struct CookieWalk {
    std::string ttwid;
};

void walk_cookies(const HeaderList& head, CookieWalk& walk) {
    for (const auto& [name, value] : head) {
        if (!iequals(name, "Set-Cookie")) continue;
        auto cookie_set = parse_set_cookie(value);
        if (!cookie_set) continue;
        console_out("cookies: " + quoted_text(cookie_set->name));
        if (cookie_set->name == "ttwid") walk.ttwid = std::move(cookie_set->value);
    }
}

// The final answer's body (taken from it), decoded, tested for the ended broadcast and searched.
Result<PageValues> read_page(HttpResponse& answer) {
    if (answer.body_error) return tl::unexpected(*answer.body_error);
    const std::string text = take_body_text(answer);
    const bool ended = page_marks_ended(text);
    if (ended) console_out("主播已停播了");
    return extract_page_values(text, ended);
}

}  // namespace

std::string configured_live_referer() {
    return LIVE_REFERER_CONFIG;
}

Result<HeaderList> live_request_headers(const std::string& cookie, const std::string& referer) {
    if (!is_valid_header_value(cookie))
        return fail("the live-site cookie is no valid header value");
    if (!is_valid_header_value(referer)) return fail("the referer is no valid header value");
    HeaderList headers = {
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
        {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"cache-control", "max-age=0"},
        {"cookie", cookie},
        {"priority", "u=0, i"},
        {"referer", referer},
        {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("macOS")"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Safari/537.36"},
    };
    // Without a cookie setting, no cookie header at all rather than an empty one.
    if (cookie.empty()) headers.erase(headers.begin() + 3);
    return headers;
}

Result<LivePageFetcher> LivePageFetcher::for_url(std::string url, LiveSettings settings) {
    LivePageFetcher fetcher;
    fetcher.url = std::move(url);
    fetcher.settings = std::move(settings);
    return fetcher;
}

boost::asio::awaitable<Result<LiveRoomInfo>> LivePageFetcher::fetch() {
    console_out("获取直播间的room_info: " + url);

    std::string cookie;
    if (settings.read_cookie) {
        auto read = settings.read_cookie();
        if (!read) co_return tl::unexpected(read.error());
        cookie = std::move(*read);
    }
    auto given = url_parts(url);
    if (!given) co_return tl::unexpected(given.error());

    // Redirects are followed here, not by curl, so that each hop sends one Cookie header in
    // its place: the user's cookie (only to the origin given, as curl would) and then the
    // cookies that earlier hops set.
    auto walk = std::make_shared<CookieWalk>();
    std::string target = url;
    UrlParts at = *given;
    for (int hop = 0;; ++hop) {
        std::string cookie_line = same_origin(at, *given) ? cookie : std::string();
        if (std::string set = cookie_header_for(client, at, std::time(nullptr)); !set.empty())
            cookie_line += (cookie_line.empty() ? "" : "; ") + set;
        auto headers = live_request_headers(cookie_line, settings.referer);
        if (!headers) co_return tl::unexpected(headers.error());

        HttpRequest request;
        request.method = "GET";
        request.url = target;
        request.headers = std::move(*headers);
        request.fresh_connection = true;
        request.keep_head_on_body_error = true;  // the cookie walk runs even when the body fails
        // The walk runs when the head has arrived, before the body is read.
        request.on_head = [walk](long status, const HeaderList& head) {
            if (!redirect_location(status, head)) walk_cookies(head, *walk);
        };
        auto answer = co_await http_fetch(std::move(request));
        if (!answer) co_return tl::unexpected(answer.error());

        // The status code is never examined: an error page is read like any other.
        auto location = redirect_location(answer->status, answer->headers);
        if (!location) {
            auto values = read_page(*answer);
            if (!values) co_return tl::unexpected(values.error());
            room_info = room_text(values->room);
            co_return LiveRoomInfo{room_info, std::move(walk->ttwid), std::move(values->unique_id)};
        }
        if (hop == MAX_REDIRECTS)
            co_return fail("more than " + std::to_string(MAX_REDIRECTS) + " redirects");
        for (const auto& [name, value] : answer->headers)
            if (iequals(name, "Set-Cookie"))
                store_set_cookie(client, at, value, std::time(nullptr));
        auto next = resolve_location(target, *location);
        if (!next) co_return tl::unexpected(next.error());
        auto parts = url_parts(*next);
        if (!parts) co_return tl::unexpected(parts.error());
        target = std::move(*next);
        at = std::move(*parts);
    }
}

}  // namespace tavori
