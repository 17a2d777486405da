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
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavori {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Besides the given headers curl adds only Host (first) and, with a body, Content-Length;
// its default Accept, Expect and Content-Type are left out unless given. A given
// Accept-Encoding makes curl decode the answer. Only URLs that name http or https
// themselves are fetched (no scheme is guessed), also on redirects; proxies come from
// the environment.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent in this order, spelled as given; "" sends an empty value
    std::string body;
    std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
    std::chrono::milliseconds total_timeout{0};    // 0: no overall limit
    bool follow_redirects = false;
    bool https_only = false;    // the URL and every redirect target must be https
    std::string extra_ca_file;  // trusted in addition to the system CAs
    size_t max_body_bytes = 0;  // 0: no limit; more fails with CURLE_FILESIZE_EXCEEDED
    // A connection of its own, closed after the call: nothing is reused from or left for
    // other calls, so curl never replays the request on a reused connection that died.
    bool fresh_connection = false;
    // When the final answer's head has arrived and the transfer then fails, deliver that
    // head (and the body so far) with body_error set instead of failing the fetch.
    bool keep_head_on_body_error = false;
    // Once set to true, the transfer stops within about a second and fails.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Told of the final answer's status and head as soon as the head has arrived, before
    // its body is read, on the client's own thread.
    std::function<void(long status, const HeaderList& head)> on_head;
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

// RFC 9110: a field name (and a method) is a token; a value never holds NUL, CR or LF.
// http_fetch refuses a request that breaks either, before anything is sent.
[[nodiscard]] bool is_field_name(std::string_view name);
[[nodiscard]] bool is_field_value(std::string_view value);
// Stricter, for the values we build ourselves: no control character but tab, no DEL.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// Error.code is the CURLcode (or 0); Error.message curl's text.
[[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> http_fetch(HttpRequest request);

}  // namespace tavori
