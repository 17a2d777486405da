/*
 * Tests the cookie jar used while following redirects. store_set_cookie records a Set-Cookie value
 * against the URL that sent it, and cookie_header_for builds the Cookie header that a later
 * request to a URL carries. The helper after replays (from, Set-Cookie) pairs into a fresh store
 * at a fixed clock and reads the header for one target, so every case starts empty. The URL
 * parsing and Location resolution that the jar and redirect handling rely on are checked at the
 * end.
 */
#include "commands/runner/cookie_store.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

// A fixed clock makes Max-Age and Expires results repeatable; after can take a later time for the
// lookup.
constexpr std::time_t NOW = 1'700'000'000;

UrlParts at(const std::string& url) {
    return url_parts(url).value();
}

// The Cookie list a request to `to` carries after the answers `set` (from, Set-Cookie).
std::string after(const std::vector<std::pair<std::string, std::string>>& set,
                  const std::string& to, std::time_t now = NOW) {
    CookieStore store;
    // Cookies are always stored at NOW; only the lookup time can differ.
    for (const auto& [from, value] : set) store_set_cookie(store, at(from), value, NOW);
    return cookie_header_for(store, at(to), now);
}

TEST(CookieStore, WhichCookiesARequestCarries) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> set;
        std::string to;
        std::string header;
    };
    const std::string a = "http://live.example.com/room/1";  // default path /room
    const std::string b = "http://live.example.com/";
    // Host-only cookies ignore the port but reach neither subdomains nor siblings. A Domain
    // attribute is matched without case, a leading dot is dropped, and it is refused unless it
    // covers the sending host. An IP host only ever matches itself.
    const Case cases[] = {
        {"host-only: the host alone", {{b, "h=1"}}, "http://live.example.com:8080/x", "h=1"},
        {"host-only: not a subdomain", {{b, "h=1"}}, "http://sub.live.example.com/", ""},
        {"host-only: not a sibling", {{b, "h=1"}}, "http://other.example.com/", ""},
        {"domain: subdomains too",
         {{b, "d=1; Domain=.Example.COM"}},
         "http://x.example.com/",
         "d=1"},
        {"domain: not a foreign one", {{b, "d=1; Domain=other.com"}}, "http://other.com/", ""},
        {"domain: no bare suffix", {{b, "d=1; Domain=com"}}, "http://evil.com/", ""},
        {"domain: the host's own name",
         {{b, "d=1; Domain=live.example.com"}},
         "http://a.live.example.com/",
         "d=1"},
        {"IP hosts only match themselves",
         {{"http://127.0.0.1/", "i=1; Domain=0.0.1"}},
         "http://127.0.0.1/",
         ""},
        {"default path is the folder", {{a, "p=1"}}, "http://live.example.com/room/2", "p=1"},
        {"default path leaves other folders", {{a, "p=1"}}, "http://live.example.com/other", ""},
        {"path prefix at a slash", {{a, "p=1; Path=/ro"}}, "http://live.example.com/room", ""},
        {"path below", {{a, "p=1; Path=/room"}}, "http://live.example.com/room/9", "p=1"},
        {"a relative path is ignored",
         {{a, "p=1; Path=room"}},
         "http://live.example.com/room/9",
         "p=1"},
        {"secure: https only", {{a, "s=1; Secure"}}, "http://live.example.com/room/", ""},
        {"secure over https", {{a, "s=1; Secure"}}, "https://live.example.com/room/", "s=1"},
        {"expired by Max-Age", {{a, "m=1; Max-Age=0"}}, a, ""},
        {"Max-Age over Expires",
         {{a, "m=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}},
         a,
         "m=1"},
        {"a Max-Age past any date", {{a, "m=1; Max-Age=99999999999999999999999999"}}, a, "m=1"},
        {"expired by Expires", {{a, "e=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}}, a, ""},
        {"removed by a later expiry", {{a, "r=1"}, {a, "r=2; Max-Age=-1"}}, a, ""},
        {"replaced in place", {{a, "x=1"}, {a, "y=1"}, {a, "x=2"}}, a, "x=2; y=1"},
        {"longer paths first",
         {{a, "short=1; Path=/"}, {a, "long=1; Path=/room"}},
         a,
         "long=1; short=1"},
        {"control characters are never stored", {{a, "c=a\x01b"}, {a, "ok=1"}}, a, "ok=1"},
        {"unparsable values are ignored", {{a, "no-equals"}, {a, "=v"}}, a, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(after(c.set, c.to), c.header) << c.what;
    // A Max-Age of 60 set at NOW has expired 61 seconds later.
    EXPECT_EQ(after({{a, "m=1; Max-Age=60"}}, a, NOW + 61), "");
}

TEST(CookieStore, UrlsAndRedirects) {
    // Scheme and host are lowercased, the port is taken from the scheme, and an empty path before
    // a query becomes /.
    UrlParts p = at("HTTP://Live.Example.COM?q=1");
    EXPECT_EQ(p.scheme, "http");
    EXPECT_EQ(p.host, "live.example.com");
    EXPECT_EQ(p.port, "80");
    EXPECT_EQ(p.path, "/");
    EXPECT_EQ(at("https://127.0.0.1:8443/a/b").port, "8443");
    // A URL needs a scheme and a host, so a bare host with a port, a bare host with a path, and a
    // scheme with nothing after it are all refused.
    for (const char* bad : {"", "127.0.0.1:80/live", "live.example.com/room", "http://"})
        EXPECT_FALSE(url_parts(bad)) << bad;

    // An absolute path keeps the scheme and authority, a bare name replaces the last segment, a
    // scheme-relative reference keeps only the scheme, and a space is percent-encoded as %20.
    const std::string base = "http://127.0.0.1:8080/a/b?x=1";
    EXPECT_EQ(resolve_location(base, "/room").value(), "http://127.0.0.1:8080/room");
    EXPECT_EQ(resolve_location(base, "c").value(), "http://127.0.0.1:8080/a/c");
    EXPECT_EQ(resolve_location(base, "//localhost/z").value(), "http://localhost/z");
    EXPECT_EQ(resolve_location(base, "https://x.example/ y").value(), "https://x.example/%20y");
}

}  // namespace
}  // namespace tavori
