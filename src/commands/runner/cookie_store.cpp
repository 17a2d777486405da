/*
 * Keeps a cookie jar for outgoing HTTP requests. url_parts and resolve_location use curl's URL
 * parser. store_set_cookie reads one Set-Cookie header against the URL that sent it, and adds,
 * replaces or removes the matching cookie. cookie_header_for picks the live cookies for a target
 * URL and joins them into one Cookie header value. The store's cookie list and its next_created
 * counter are shared by these two.
 */
#include "commands/runner/cookie_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "commands/runner/set_cookie.h"
#include "common/http_client.h"
#include "common/text.h"

namespace tavori {

namespace {

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_ip_address(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6, bracketed
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Section 5.1.3.
bool domain_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.' && !is_ip_address(host);
}

// Section 5.1.4.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    // A cookie path "/docs" matches "/docs/a" but not "/docsx"; "/docs/" matches by its own
    // trailing slash.
    return request_path.starts_with(cookie_path) &&
           (cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/');
}

std::string default_path(std::string_view uri_path) {
    if (uri_path.empty() || uri_path.front() != '/') return "/";
    const size_t last = uri_path.rfind('/');
    // Gives the directory of the request path: "/a/b/c" gives "/a/b", "/a" gives "/", and an empty
    // or relative path gives "/".
    return last == 0 ? "/" : std::string(uri_path.substr(0, last));
}

std::optional<std::time_t> max_age_expiry(std::string_view value, std::time_t now) {
    if (value.empty()) return std::nullopt;
    const bool negative = value.front() == '-';
    std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Any negative age gives time 0, which is at or before now and so marks the cookie expired;
    // "0" does the same at the end.
    if (negative) return std::time_t{0};
    constexpr std::time_t far = std::numeric_limits<std::time_t>::max() / 2;
    std::time_t delta = 0;
    for (char c : digits) {
        // An age past half the time_t range is capped there, so "3600" gives now + 3600, but a
        // huge age gives now plus that half.
        if (delta > (far - (c - '0')) / 10) return now + far;
        delta = delta * 10 + (c - '0');
    }
    return delta == 0 ? std::time_t{0} : now + delta;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return "";
    std::string out = value;
    curl_free(value);
    return out;
}

}  // namespace

Result<UrlParts> url_parts(const std::string& url) {
    Url u(curl_url(), curl_url_cleanup);
    if (!u) return fail("out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    UrlParts parts{
        url_part(u.get(), CURLUPART_SCHEME), ascii_lower(url_part(u.get(), CURLUPART_HOST)),
        url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), url_part(u.get(), CURLUPART_PATH)};
    if (parts.path.empty()) parts.path.push_back('/');
    return parts;
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    Url u(curl_url(), curl_url_cleanup);
    if (!u) return fail("out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    // As curl reads a Location when it follows one itself.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                               CURLU_URLENCODE | CURLU_ALLOW_SPACE);
        rc != CURLUE_OK)
        return fail(std::string("invalid redirect: ") + curl_url_strerror(rc));
    return url_part(u.get(), CURLUPART_URL);
}

void store_set_cookie(CookieStore& store, const UrlParts& from, std::string_view set_cookie,
                      std::time_t now) {
    auto parsed = parse_set_cookie(set_cookie);
    // Such a cookie could never be sent: the request would fail the header-value test.
    if (!parsed || !is_valid_header_value(parsed->name) || !is_valid_header_value(parsed->value))
        return;
    StoredCookie c;
    c.name = std::move(parsed->name);
    c.value = std::move(parsed->value);
    std::optional<std::time_t> expires, max_age;
    std::optional<std::string> domain, path;
    // Attributes are read from the raw header after its first ';', and a repeated attribute is
    // overwritten by the later one.
    std::string_view rest = set_cookie;
    size_t semi = rest.find(';');
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!rest.empty()) {
        semi = rest.find(';');
        std::string_view av = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const size_t eq = av.find('=');
        // Attribute names compare case-insensitively; an attribute without '=' has an empty value.
        const std::string name = ascii_lower(trim_wsp(av.substr(0, eq)));
        const std::string value(eq == std::string_view::npos ? "" : trim_wsp(av.substr(eq + 1)));
        if (name == "expires") {
            if (std::time_t t = curl_getdate(value.c_str(), nullptr); t != -1) expires = t;
        } else if (name == "max-age") {
            if (auto t = max_age_expiry(value, now)) max_age = t;
        } else if (name == "domain" && !value.empty()) {
            domain = ascii_lower(value.front() == '.' ? std::string_view(value).substr(1) : value);
        } else if (name == "path") {
            // A Path that does not start with '/' clears any earlier Path, so the default path is
            // used.
            path = !value.empty() && value.front() == '/' ? std::optional(value) : std::nullopt;
        } else if (name == "secure") {
            c.secure = true;
        }
    }
    // Max-Age wins over Expires, whatever their order in the header.
    c.expires = max_age ? max_age : expires;
    if (domain) {
        // A Domain that the sending host does not domain-match drops the whole cookie.
        if (!domain_matches(from.host, *domain)) return;
        // Without a public-suffix list, a domain of other hosts must at least have two labels.
        if (*domain != from.host && domain->find('.') == std::string::npos) return;
        c.host_only = false;
        c.domain = *domain;
    } else {
        c.domain = from.host;
    }
    c.path = path ? *path : default_path(from.path);

    auto same =
        std::find_if(store.cookies.begin(), store.cookies.end(), [&](const StoredCookie& s) {
            return s.name == c.name && s.domain == c.domain && s.path == c.path;
        });
    // A replacement keeps the creation stamp of the cookie it replaces, so its place in the Cookie
    // header order does not change.
    c.created = same != store.cookies.end() ? same->created : store.next_created++;
    if (same != store.cookies.end()) store.cookies.erase(same);
    // Removal comes before the expiry test, so a Max-Age=0 header for a stored name, domain and
    // path deletes that cookie and stores nothing.
    if (c.expires && *c.expires <= now) return;
    store.cookies.push_back(std::move(c));
}

std::string cookie_header_for(const CookieStore& store, const UrlParts& to, std::time_t now) {
    std::vector<const StoredCookie*> chosen;
    for (const auto& c : store.cookies) {
        if (c.expires && *c.expires <= now) continue;
        if (c.host_only ? to.host != c.domain : !domain_matches(to.host, c.domain)) continue;
        if (!path_matches(to.path, c.path)) continue;
        if (c.secure && to.scheme != "https") continue;
        chosen.push_back(&c);
    }
    std::sort(chosen.begin(), chosen.end(), [](const StoredCookie* a, const StoredCookie* b) {
        // Longer paths come first, then older cookies: a "/x" cookie precedes a "/" cookie even
        // when it was created later.
        if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
        return a->created < b->created;
    });
    std::string out;
    for (const StoredCookie* c : chosen) {
        if (!out.empty()) out += "; ";
        out += c->name + "=" + c->value;
    }
    return out;
}

}  // namespace tavori
