#include "lib/adapters.h"

#include "common/console.h"

namespace tavori {

// Stand-ins until the live-room commands and the content table land.

boost::asio::awaitable<std::string> call_greet_you(std::string name) {
    console_out("调用了greet_you " + name);
    co_return "Hello, " + name + "! You've been greeted from C++!";
}

boost::asio::awaitable<tl::expected<std::string, std::string>> call_get_live_html(std::string url,
                                                                                   LiveCookie) {
    console_out("调用了get_live_html " + url);
    co_return tl::unexpected(std::string("This failed!"));
}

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
