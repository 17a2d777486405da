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

// True when a Host header value names a loopback host (127.0.0.1, localhost, [::1],
// with or without a port). Pages on other sites must not reach us by DNS rebinding.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace tavori
