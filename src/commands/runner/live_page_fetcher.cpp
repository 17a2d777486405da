#include "commands/runner/live_page_fetcher.h"

#include <algorithm>

#include "commands/runner/body_text.h"
#include "commands/runner/page_extraction.h"
#include "commands/runner/set_cookie.h"
#include "common/console.h"
#include "live_config.h"

namespace tavori {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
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
    fetcher.client = make_cookie_jar();
    if (!fetcher.client) return fail("cannot create the HTTP client");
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
    auto headers = live_request_headers(cookie, settings.referer);
    if (!headers) co_return tl::unexpected(headers.error());

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(*headers);
    request.follow_redirects = true;
    request.cookies = client;
    request.keep_head_on_body_error = true;  // the cookie walk runs even when the body fails
    auto answer = co_await http_fetch(std::move(request));
    if (!answer) co_return tl::unexpected(answer.error());

    // The status code is never examined: an error page is read like any other.
    std::string ttwid;
    std::optional<std::string_view> content_type;
    for (const auto& [name, value] : answer->headers) {
        if (iequals(name, "Content-Type") && !content_type) content_type = value;
        if (!iequals(name, "Set-Cookie")) continue;
        auto cookie_set = parse_set_cookie(value);
        if (!cookie_set) continue;
        console_out("cookies: " + quoted_text(cookie_set->name));
        if (cookie_set->name == "ttwid") ttwid = std::move(cookie_set->value);
    }
    if (answer->body_error) co_return tl::unexpected(*answer->body_error);

    const std::string text = decode_body(content_type, std::move(answer->body));
    const bool ended = page_marks_ended(text);
    if (ended) console_out("主播已停播了");
    auto values = extract_page_values(text, ended);
    if (!values) co_return tl::unexpected(values.error());

    room_info = room_text(values->room);
    co_return LiveRoomInfo{room_info, std::move(ttwid), std::move(values->unique_id)};
}

}  // namespace tavori
