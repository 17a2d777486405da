#include "http_server/routing.h"

#include <algorithm>
#include <cctype>

namespace tavori {

Target normalize_target(std::string_view target) {
    Target t;
    std::string_view path = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        t.query = std::string(target.substr(q + 1));
        t.has_query = true;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    t.path.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !t.path.empty() && t.path.back() == '/') continue;
        t.path.push_back(c);
    }
    if (t.path.empty()) t.path.push_back('/');
    return t;
}

Route route_for(std::string_view path) {
    if (path == "/") return Route::index;
    if (path == "/api") return Route::api;
    if (path == "/ws") return Route::ws;
    if (path == "/generateAudio") return Route::generate_audio;
    return Route::not_found;
}

bool is_loopback_host(std::string_view host) {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view name = h;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' ||
                              !std::all_of(rest.begin() + 1, rest.end(), ::isdigit)))
            return false;
        return name.substr(0, close + 1) == "[::1]";
    }
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), ::isdigit)) return false;
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // "localhost." is the same name
    return name == "127.0.0.1" || name == "localhost";
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
    if (iequals_ascii(origin, OWN_ORIGIN)) return true;
    std::string_view authority;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && iequals_ascii(origin.substr(0, scheme.size()), scheme)) {
            authority = origin.substr(scheme.size());
            break;
        }
    }
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
    if (authority.back() == ':') return false;  // an empty port is no serialised origin
    return is_loopback_host(authority);
}

bool is_foreign_page(const std::string_view* origin, const std::string_view* sec_fetch_site,
                     const std::string_view* referer) {
    if (origin) return !is_allowed_origin(*origin);
    if (!sec_fetch_site || !iequals_ascii(*sec_fetch_site, "cross-site")) return false;
    if (!referer) return true;
    // The Referer's origin: scheme "://" authority, up to the first "/", "?" or "#".
    std::string_view r = *referer;
    auto sep = r.find("://");
    if (sep == std::string_view::npos) return true;
    auto end = r.find_first_of("/?#", sep + 3);
    return !is_allowed_origin(r.substr(0, end));
}

}  // namespace tavori
