// Path normalisation, routing and the Host check on any request target.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "http_server/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [target, host] = fuzz::split_at_nul(fuzz::as_text(data, size));

    const tavori::Target t = tavori::normalize_target(target);
    FUZZ_CHECK(!t.path.empty());
    FUZZ_CHECK(t.path.find("//") == std::string::npos);
    FUZZ_CHECK(t.path == "/" || t.path.back() != '/');
    FUZZ_CHECK(t.path.size() <= std::max<size_t>(target.size(), 1));
    FUZZ_CHECK(t.has_query == (target.find('?') != std::string_view::npos));
    if (t.has_query) FUZZ_CHECK(t.query == target.substr(target.find('?') + 1));
    // Normalising twice changes nothing, so every spelling of a route lands on one path.
    const tavori::Target again = tavori::normalize_target(t.path);
    FUZZ_CHECK(again.path == t.path && !again.has_query);

    const tavori::Route route = tavori::route_for(t.path);
    if (route != tavori::Route::not_found)
        FUZZ_CHECK(t.path == "/" || t.path == "/api" || t.path == "/ws" ||
                   t.path == "/generateAudio");

    // The router of the request path, which normalises without copying, agrees with the
    // normalised path; absolute-form targets route on the path after their authority.
    const tavori::TargetRoute r = tavori::route_target(target);
    std::string_view origin_form = target;
    if (r.absolute_form) {
        origin_form = target.substr(target.find("//") + 2 + r.authority.size());
        FUZZ_CHECK(r.authority.find_first_of("/?") == std::string_view::npos);
    }
    const tavori::Target n = tavori::normalize_target(origin_form);
    FUZZ_CHECK(r.route == tavori::route_for(n.path));
    FUZZ_CHECK(r.query == n.query);

    if (tavori::is_loopback_host(host)) {
        // Only the three loopback names, with an optional port, pass.
        std::string h;
        for (char c : host)
            h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        FUZZ_CHECK(h.rfind("127.0.0.1", 0) == 0 || h.rfind("localhost", 0) == 0 ||
                   h.rfind("[::1]", 0) == 0);
        FUZZ_CHECK(h.find_first_of("/@ \t\r\n") == std::string::npos);
    }
    return 0;
}
