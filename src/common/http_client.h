#pragma once
// The one HTTP client of the program, over libcurl. One thread drives curl's
// multi interface; callers await the answer without blocking their executor.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavori {

// A cookie store owned by one client (one fetcher, one page session, ...).
// Opaque; shared between requests that must see each other's cookies.
struct CookieJar;
[[nodiscard]] std::shared_ptr<CookieJar> make_cookie_jar();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Besides the given headers curl adds only Host (first) and, with a body, Content-Length;
// its default Accept, Expect and Content-Type are left out unless given. A given
// Accept-Encoding makes curl decode the answer. Only http and https URLs are fetched
// (also on redirects); proxies come from the environment.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent in this order, spelled as given; "" sends an empty value
    std::string body;
    std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
    std::chrono::milliseconds total_timeout{0};    // 0: no overall limit
    bool follow_redirects = false;
    std::string extra_ca_file;           // trusted in addition to the system CAs
    std::shared_ptr<CookieJar> cookies;  // null: no cookie engine
    size_t max_body_bytes = 0;           // 0: no limit; more fails with CURLE_FILESIZE_EXCEEDED
    // When the final answer's head has arrived and the transfer then fails, deliver that
    // head (and the body so far) with body_error set instead of failing the fetch.
    bool keep_head_on_body_error = false;
    // Once set to true, the transfer stops within about a second and fails.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Told of each piece of the final answer's body as it arrives (with that answer's head),
    // on the client's own thread; for progress reports.
    std::function<void(const HeaderList& head, size_t bytes)> on_body_bytes;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // of the response finally delivered (after redirects), in arrival order
    std::string body;
    std::string effective_url;
    std::optional<Error> body_error;  // only with keep_head_on_body_error
};

// Error.code is the CURLcode (or 0); Error.message curl's text.
[[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> http_fetch(HttpRequest request);

}  // namespace tavori
