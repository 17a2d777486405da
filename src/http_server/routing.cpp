/*
 * Parses request targets into routes and decides whether a request comes from a page on another
 * site. A target is split at its first "?", and its path is normalised by one shared routine and
 * then matched exactly against four paths. Origins, hosts and referers are accepted only when they
 * name a loopback host or the service's own origin.
 */
#include "http_server/routing.h"

#include <algorithm>

#include "common/text.h"

namespace tavori {

namespace {

// Trailing "/" removed, runs of "/" merged, "" becomes "/"; push(c) takes each character
// and may refuse it (false) to stop early.
template <class Push>
bool normalize_path(std::string_view path, Push push) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Example: "//api//" loses its trailing slashes and its leading run merges, giving "/api"; ""
    // and "///" both give "/".
    if (path.empty()) return push('/');
    char last = 0;
    for (char c : path) {
        if (c == '/' && last == '/') continue;
        if (!push(c)) return false;
        last = c;
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Target normalize_target(std::string_view target) {
    Target t;
    std::string_view path = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        t.query = std::string(target.substr(q + 1));
        t.has_query = true;
    }
    t.path.reserve(path.size());
    normalize_path(path, [&t](char c) {
        t.path.push_back(c);
        return true;
    });
    return t;
}

Route route_for(std::string_view path) {
    if (path == "/") return Route::index;
    if (path == "/api") return Route::api;
    if (path == "/ws") return Route::ws;
    if (path == "/generateAudio") return Route::generate_audio;
    return Route::not_found;
}

TargetRoute route_target(std::string_view target) {
    TargetRoute r;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (!istarts_with(target, scheme)) continue;
        std::string_view rest = target.substr(scheme.size());
        const size_t end = std::min(rest.find_first_of("/?"), rest.size());
        r.absolute_form = true;
        r.authority = rest.substr(0, end);
        target = rest.substr(end);
        break;
    }
    std::string_view path = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        r.query = target.substr(q + 1);
    }
    // Every route is short: a longer normalised path is no route, and needs no room.
    char buf[16];
    // The longest route, "/generateAudio", is 14 characters, so 16 bytes hold every path that can
    // match.
    size_t n = 0;
    const bool fits = normalize_path(path, [&](char c) {
        if (n == sizeof buf) return false;
        buf[n++] = c;
        return true;
    });
    r.route = fits ? route_for(std::string_view(buf, n)) : Route::not_found;
    return r;
}

bool is_loopback_host(std::string_view name) {
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        // After the bracket only nothing, or ":" followed by digits, may come, so "[::1]:8080"
        // passes while "[::1]x" fails.
        if (!rest.empty() && (rest[0] != ':' || !digits(rest.substr(1)))) return false;
        return name.substr(0, close + 1) == "[::1]";
    }
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        // An empty port passes this digit check, since all_of over no characters is true, so
        // "localhost:" counts as loopback here.
        if (!digits(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);  // "localhost." is the same name
    return name == "127.0.0.1" || iequals(name, "localhost");
}

bool is_allowed_origin(std::string_view origin) {
    if (iequals(origin, OWN_ORIGIN)) return true;
    std::string_view authority;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && istarts_with(origin, scheme)) {
            authority = origin.substr(scheme.size());
            break;
        }
    }
    // A path, query, fragment or userinfo after the host means the value is not a bare origin.
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos)
        return false;
    if (authority.back() == ':') return false;  // an empty port is no serialised origin
    return is_loopback_host(authority);
}

bool is_foreign_page(const std::string_view* origin, const std::string_view* sec_fetch_site,
                     const std::string_view* referer) {
    // A present Origin header decides alone; without one, only a Sec-Fetch-Site of cross-site can
    // mark the request foreign.
    if (origin) return !is_allowed_origin(*origin);
    if (!sec_fetch_site || !iequals(*sec_fetch_site, "cross-site")) return false;
    if (!referer) return true;
    // The Referer's origin: scheme "://" authority, up to the first "/", "?" or "#".
    std::string_view r = *referer;
    auto sep = r.find("://");
    // A cross-site request with no Referer, or with a Referer lacking "://", is treated as
    // foreign.
    if (sep == std::string_view::npos) return true;
    auto end = r.find_first_of("/?#", sep + 3);
    return !is_allowed_origin(r.substr(0, end));
}

}  // namespace tavori
