/*
 * Parses URLs with libcurl's URL API and decides whether a URL lies inside a scope of URL
 * patterns. normalize_url accepts only http and https with plain ASCII hosts, fills in the default
 * port and path, and gives back the rebuilt text that requests are sent to. url_pattern_matches
 * compares a pattern's scheme, port, host and path against that form. url_scope_admits requires a
 * hit in the allow list and none in the deny list. resolve_location applies a redirect target
 * relative to the current URL.
 */
#include "host/plugins/http/url_scope.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "host/scope.h"

namespace host {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* v = nullptr;
    // Any failure or missing part gives an empty string, so callers cannot tell an absent part
    // from an empty one; the text curl allocated is freed after it is copied.
    if (curl_url_get(u, what, &v, flags) != CURLUE_OK || !v) return {};
    std::string out = v;
    curl_free(v);
    return out;
}

long default_port(std::string_view scheme) {
    // Any scheme other than http and https gets port 0.
    return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

bool plain_host(std::string_view h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') return true;  // IPv6, parsed by curl
    // Only lower-case letters pass, because callers lower-case the host first. Any byte outside
    // ASCII, and characters such as '%' or '@', fail the check.
    return !h.empty() && std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

Result<NormalUrl> normalize_url(std::string_view text) {
    Url u(curl_url());
    if (!u) return tavori::fail("out of memory");
    std::string s(text);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK)
        return tavori::fail("invalid URL " + s);
    NormalUrl n;
    n.scheme = tavori::ascii_lower(part(u.get(), CURLUPART_SCHEME));
    if (n.scheme != "http" && n.scheme != "https")
        return tavori::fail("unsupported URL scheme in " + s);
    n.host = tavori::ascii_lower(part(u.get(), CURLUPART_HOST));
    // A trailing dot names the same host; a host outside plain ASCII could turn into another
    // name on its way to the resolver.
    if (!n.host.empty() && n.host.back() == '.') n.host.pop_back();
    if (!plain_host(n.host)) return tavori::fail("invalid host in URL " + s);
    std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    n.port = port.empty() ? default_port(n.scheme) : std::atol(port.c_str());
    n.path = part(u.get(), CURLUPART_PATH);
    if (n.path.empty()) n.path.push_back('/');
    // The cleaned host, lower-cased and without its trailing dot, is written back so the text that
    // is sent matches the host the scope judged.
    curl_url_set(u.get(), CURLUPART_HOST, n.host.c_str(), 0);
    n.text = part(u.get(), CURLUPART_URL);
    return n;
}

Result<UrlParts> url_parts(std::string_view text) {
    Url u(curl_url());
    if (!u) return tavori::fail("out of memory");
    std::string s(text);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return tavori::fail("invalid URL " + s, rc);
    UrlParts p;
    p.scheme = tavori::ascii_lower(part(u.get(), CURLUPART_SCHEME));
    p.host = part(u.get(), CURLUPART_HOST);
    p.port = part(u.get(), CURLUPART_PORT);
    p.path = part(u.get(), CURLUPART_PATH);
    if (p.path.empty()) p.path.push_back('/');
    p.query = part(u.get(), CURLUPART_QUERY);
    for (CURLUPart userinfo : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* v = nullptr;
        // A user part or a password part, even an empty one, sets has_userinfo.
        if (curl_url_get(u.get(), userinfo, &v, 0) == CURLUE_OK) p.has_userinfo = true;
        curl_free(v);
    }
    return p;
}

bool url_pattern_matches(std::string_view pattern, const NormalUrl& url) {
    size_t sep = pattern.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme = tavori::ascii_lower(std::string(pattern.substr(0, sep)));
    std::string_view rest = pattern.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string host = tavori::ascii_lower(std::string(authority));
    long port = default_port(scheme);
    if (size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = std::atol(host.c_str() + colon + 1);
        host.resize(colon);
    }
    if (scheme != url.scheme || port != url.port) return false;
    if (!glob_match_label(host, url.host)) return false;
    return path.empty() || path == "/*" || glob_match_label(path, url.path);
}

bool url_scope_admits(const ScopeLists& scopes, const NormalUrl& url) {
    auto hit = [&](const Json& e) {
        // An entry is either a pattern string or an object whose url field holds one; anything
        // else never matches.
        const Json* p = e.is_object() && e.contains("url") ? &e["url"] : &e;
        return p->is_string() && url_pattern_matches(p->get_ref<const std::string&>(), url);
    };
    return std::any_of(scopes.allow.begin(), scopes.allow.end(), hit) &&
           std::none_of(scopes.deny.begin(), scopes.deny.end(), hit);
}

Result<std::string> resolve_location(std::string_view base, std::string_view location) {
    Url u(curl_url());
    if (!u) return tavori::fail("out of memory");
    std::string b(base), l(location);
    // Setting a second URL on the same handle resolves it against the first, so a relative
    // Location such as "../b" is taken relative to the current URL.
    if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, l.c_str(), 0) != CURLUE_OK)
        return tavori::fail("invalid redirect location " + l);
    return part(u.get(), CURLUPART_URL);
}

}  // namespace host
