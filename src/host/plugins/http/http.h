#pragma once
// The http facility: the page's requests to the URLs that the scope admits. Redirects are
// followed here, hop by hop, and every hop is checked against the scope.
#include <boost/asio/awaitable.hpp>

#include "common/http_client.h"
#include "host/host.h"

namespace host {

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    tavori::HeaderList headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{0};
    unsigned max_redirections = 20;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Fetches with every hop (the first URL and each redirect target) checked by the scope.
[[nodiscard]] boost::asio::awaitable<Result<tavori::HttpResponse>> scoped_fetch(
    FetchRequest request, ScopeLists scope);

[[nodiscard]] Plugin http_plugin();

}  // namespace host
