#include "http_server/routing.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

TEST(NormalizeTarget, SlashesAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        bool has_query;
    };
    const Case cases[] = {
        {"/", "/", "", false},
        {"///", "/", "", false},
        {"", "/", "", false},
        {"/api/", "/api", "", false},
        {"//api", "/api", "", false},
        {"/api//", "/api", "", false},
        {"/a//b/", "/a/b", "", false},
        {"/generateAudio/?text=x", "/generateAudio", "text=x", true},
        {"/api?", "/api", "", true},
        {"/api?a=1?b=//", "/api", "a=1?b=//", true},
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
    for (const char* p : {"/API", "/other", "/api/x", "/generateaudio", "/ws2", ""})
        EXPECT_EQ(route_for(p), Route::not_found) << p;
}

TEST(IsLoopbackHost, Names) {
    for (const char* h : {"127.0.0.1", "127.0.0.1:28801", "localhost", "LocalHost:80", "localhost.",
                          "[::1]", "[::1]:28801"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"", "evil.com", "127.0.0.1.evil.com", "localhost.evil.com", "127.0.0.2",
                          "[::2]", "[::1]x", "localhost:abc", "::1", "[::1", "0.0.0.0"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace tavori
