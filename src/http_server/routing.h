#pragma once
// Path normalisation and the route table of the local service: pure functions.
#include <string>
#include <string_view>

namespace tavori {

enum class Route { index, api, ws, generate_audio, not_found };

struct Target {
    std::string path;   // normalised
    std::string query;  // after the first "?", unchanged
    bool has_query = false;
};

// Trailing "/" removed, runs of "/" merged, "" becomes "/"; the query is kept as it is.
[[nodiscard]] Target normalize_target(std::string_view target);

// Exact, case-sensitive match of a normalised path.
[[nodiscard]] Route route_for(std::string_view path);

// A request target as it arrives, routed without a copy. Besides the usual origin-form
// ("/path?query") it takes the absolute-form ("http://authority/path?query", RFC 9112
// section 3.2.2), whose authority then stands in for the Host header.
struct TargetRoute {
    Route route = Route::not_found;
    std::string_view query;  // after the first "?", unchanged
    bool absolute_form = false;
    std::string_view authority;  // absolute-form only
};
[[nodiscard]] TargetRoute route_target(std::string_view target);

// True when a Host header value names a loopback host (127.0.0.1, localhost, [::1],
// with or without a port). Pages on other sites must not reach us by DNS rebinding.
[[nodiscard]] bool is_loopback_host(std::string_view name);

// The page origins the service trusts: our own content and web pages served from a
// loopback address (any port). "null" and every other site are foreign.
inline constexpr std::string_view OWN_ORIGIN = "tavori://localhost";
[[nodiscard]] bool is_allowed_origin(std::string_view origin);

// True when a browser says the request comes from a page we do not trust: an Origin
// that is present and not allowed, or, without one, a cross-site fetch whose Referer
// is missing or not on an allowed origin. Local tools send none of these headers.
[[nodiscard]] bool is_foreign_page(const std::string_view* origin,
                                   const std::string_view* sec_fetch_site,
                                   const std::string_view* referer);

}  // namespace tavori
