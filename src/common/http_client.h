#pragma once
// The one HTTP client of the program, over libcurl. One thread drives curl's
// multi interface; callers await the answer without blocking their executor.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace tavori {

// A cookie store owned by one client (one fetcher, one page session, ...).
// Opaque; shared between requests that must see each other's cookies.
struct CookieJar;
[[nodiscard]] std::shared_ptr<CookieJar> make_cookie_jar();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent in this order, spelled as given
    std::string body;
    std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
    std::chrono::milliseconds total_timeout{0};    // 0: no overall limit
    bool follow_redirects = false;
    std::string extra_ca_file;             // trusted in addition to the system CAs
    std::shared_ptr<CookieJar> cookies;    // null: no cookie engine
    size_t max_body_bytes = 0;             // 0: no limit; more fails the fetch
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // of the response finally delivered (after redirects), in arrival order
    std::string body;
    std::string effective_url;
};

// Error.code is the CURLcode (or 0); Error.message curl's text.
[[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> http_fetch(HttpRequest request);

}  // namespace tavori
