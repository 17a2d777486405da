/*
 * Tests how a request target becomes a route. normalize_target collapses repeated slashes, drops a
 * trailing one and splits the query off at the first "?"; route_for matches the cleaned path
 * exactly; route_target also accepts absolute-form http and https targets and keeps their
 * authority. The other tests pin the host and origin checks that allow only loopback hosts and the
 * app's own pages, and is_foreign_page, which judges a request from the origin, site and referer
 * values it is given.
 */
#include "http_server/routing.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavori {
namespace {

TEST(NormalizeTarget, SlashesAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        bool has_query;
    };
    // An empty target becomes "/", and has_query tells "/api?" with its empty query from "/api"
    // with none. Only the first "?" splits, so later ones and slashes inside the query are kept.
    const Case cases[] = {
        {"/", "/", "", false},         {"///", "/", "", false},
        {"", "/", "", false},          {"/api/", "/api", "", false},
        {"//api", "/api", "", false},  {"/api//", "/api", "", false},
        {"/a//b/", "/a/b", "", false}, {"/generateAudio/?text=x", "/generateAudio", "text=x", true},
        {"/api?", "/api", "", true},   {"/api?a=1?b=//", "/api", "a=1?b=//", true},
        {"//?x", "/", "x", true},
    };
    for (const auto& c : cases) {
        Target t = normalize_target(c.target);
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
        EXPECT_EQ(t.has_query, c.has_query) << c.target;
    }
}

TEST(RouteFor, ExactAndCaseSensitive) {
    EXPECT_EQ(route_for("/"), Route::index);
    EXPECT_EQ(route_for("/api"), Route::api);
    EXPECT_EQ(route_for("/ws"), Route::ws);
    EXPECT_EQ(route_for("/generateAudio"), Route::generate_audio);
    // route_for does no cleaning itself, so "" is not found even though normalize_target would
    // turn it into "/".
    for (const char* p : {"/API", "/other", "/api/x", "/generateaudio", "/ws2", ""})
        EXPECT_EQ(route_for(p), Route::not_found) << p;
}

TEST(RouteTarget, OriginAndAbsoluteForm) {
    struct Case {
        const char* target;
        Route route;
        const char* query;
        const char* authority;  // nullptr: origin-form
    };
    const Case cases[] = {
        {"/api", Route::api, "", nullptr},
        {"///////////////////////////api//?a=1", Route::api, "a=1", nullptr},
        {"/generateAudio/?text=x?y", Route::generate_audio, "text=x?y", nullptr},
        {"/generateAudioX", Route::not_found, "", nullptr},
        {"/a/very/long/path/that/is/no/route", Route::not_found, "", nullptr},
        {"http://127.0.0.1:28801/api?x", Route::api, "x", "127.0.0.1:28801"},
        {"HTTPS://localhost//ws/", Route::ws, "", "localhost"},
        {"http://127.0.0.1", Route::index, "", "127.0.0.1"},
        {"http://127.0.0.1?q", Route::index, "q", "127.0.0.1"},
        {"ftp://127.0.0.1/api", Route::not_found, "", nullptr},
    };
    for (const auto& c : cases) {
        TargetRoute r = route_target(c.target);
        EXPECT_EQ(r.route, c.route) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
        EXPECT_EQ(r.absolute_form, c.authority != nullptr) << c.target;
        if (c.authority) {
            EXPECT_EQ(r.authority, c.authority) << c.target;
        }
    }
}

TEST(IsLoopbackHost, Names) {
    // A port may follow, the name is matched in any case, one trailing dot is accepted, and an
    // IPv6 loopback must be written in brackets.
    for (const char* h : {"127.0.0.1", "127.0.0.1:28801", "localhost", "LocalHost:80", "localhost.",
                          "[::1]", "[::1]:28801"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    // Only exact names pass: a loopback name used as a prefix, other addresses in the loopback
    // range, an empty or non-numeric port, and IPv6 without brackets are all refused.
    for (const char* h : {"", "evil.com", "127.0.0.1.evil.com", "localhost.evil.com", "127.0.0.2",
                          "[::2]", "[::1]x", "localhost:abc", "::1", "[::1", "0.0.0.0"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(IsAllowedOrigin, OwnContentAndLoopbackPagesOnly) {
    // The app's own scheme with localhost passes, as do http and https with a loopback host and an
    // optional port, in any case.
    for (const char* o :
         {"tavori://localhost", "http://127.0.0.1", "http://127.0.0.1:8080", "https://localhost",
          "http://localhost:3000", "http://[::1]:5173", "HTTP://LOCALHOST"})
        EXPECT_TRUE(is_allowed_origin(o)) << o;
    // A path, user info, an empty port, the ws scheme, a missing scheme or the literal "null" all
    // fail.
    for (const char* o : {"", "null", "https://evil.example", "http://127.0.0.1.evil.example",
                          "http://localhost.evil.example", "tavori://localhost.evil",
                          "tavori://other", "file://", "http://127.0.0.1:", "http://127.0.0.1/x",
                          "http://user@127.0.0.1", "ws://127.0.0.1", "http://", "127.0.0.1"})
        EXPECT_FALSE(is_allowed_origin(o)) << o;
}

TEST(IsForeignPage, HeadersAsBrowsersSendThem) {
    struct Case {
        std::optional<std::string_view> origin, site, referer;
        bool foreign;
    };
    // With no headers the request counts as local; an origin, when present, decides; with no
    // origin a cross-site request is foreign unless its referer is a loopback page.
    const Case cases[] = {
        {{}, {}, {}, false},                                // curl, streaming software
        {"tavori://localhost", {}, {}, false},              // our own page
        {"http://127.0.0.1:8000", "same-site", {}, false},  // a local overlay page
        {"https://evil.example", "cross-site", {}, true},
        {"null", "cross-site", {}, true},  // a sandboxed frame
        {{}, "cross-site", {}, true},      // no-cors from a site, no referrer
        {{}, "cross-site", "https://evil.example/page", true},
        {{}, "cross-site", "http://localhost:8000/overlay.html", false},
        {{}, "none", {}, false},  // typed into the address bar
        {{}, "same-origin", {}, false},
    };
    for (const auto& c : cases) {
        // An absent header becomes nullptr; the pointer targets c's own optional, which outlives
        // the call.
        auto ptr = [](const std::optional<std::string_view>& v) { return v ? &*v : nullptr; };
        EXPECT_EQ(is_foreign_page(ptr(c.origin), ptr(c.site), ptr(c.referer)), c.foreign)
            << c.origin.value_or("-") << " " << c.site.value_or("-") << " "
            << c.referer.value_or("-");
    }
}

}  // namespace
}  // namespace tavori
