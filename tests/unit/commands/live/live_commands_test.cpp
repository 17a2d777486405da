/*
 * Tests the live-room commands end to end against a local fixture server: get_live_html is run to
 * completion with stdout captured, and then its result, its console text and the request heads the
 * server recorded are checked. settings_over builds a LiveSettings whose read_cookie callback
 * rereads settings.json on every call. A test can therefore rewrite or delete the file between
 * lookups and see each change in the next request's Cookie header. The remaining tests cover the
 * single failure message, the JSON form of LiveRoomInfo, which stored cookie settings are
 * accepted, and greet_you.
 */
#include "commands/live/live_commands.h"

#include <gtest/gtest.h>

#include "fixture_server.h"
#include "live_pages.h"
#include "run_awaitable.h"

namespace tavori {
namespace {

using nlohmann::json;
using test::FixtureServer;

// The settings store as the shell keeps it: a JSON object in settings.json,
// read for every lookup.
LiveSettings settings_over(std::filesystem::path file) {
    LiveSettings s;
    // The lambda captures only the path and keeps no parsed state, so each call sees the file as
    // it is at that moment.
    s.read_cookie = [file]() -> Result<std::string> {
        // A missing file counts as an absent setting, which live_cookie_from_setting turns into an
        // empty cookie (see StoredValues).
        if (!std::filesystem::exists(file)) return live_cookie_from_setting(std::nullopt);
        // With exceptions turned off, nlohmann::json returns a discarded value for malformed text.
        // That value is not an object, so the next line turns it into a failure instead of a
        // throw.
        const json store = json::parse(test::read_file(file), nullptr, false);
        if (!store.is_object()) return fail("settings.json is not a JSON object");
        std::optional<json> stored;
        // An absent key stays nullopt. A present key passes its JSON value unchanged, so a null, a
        // number or an object reaches live_cookie_from_setting, which accepts or refuses it.
        if (store.contains(LIVE_COOKIE_KEY)) stored = store.at(LIVE_COOKIE_KEY);
        return live_cookie_from_setting(stored);
    };
    return s;
}

struct Outcome {
    Result<LiveRoomInfo> info;
    std::string console;
};

Outcome call_get_live_html(const std::string& url, LiveSettings settings) {
    // Capture starts before the awaitable runs and ends after it, so every line get_live_html
    // prints, including its first, is in the returned console text.
    testing::internal::CaptureStdout();
    auto info = test::run_awaitable(get_live_html(url, std::move(settings)));
    return {std::move(info), testing::internal::GetCapturedStdout()};
}

// Returns the whole Cookie line of a head, in either spelling of the name, or an empty string when
// there is none. An empty expectation therefore means no Cookie header was sent.
std::string cookie_header_of(const std::string& head) {
    for (const auto& [name, value] : test::head_fields(head))
        if (name == "cookie" || name == "Cookie") return name + ": " + value;
    return "";
}

TEST(GetLiveHtml, LooksUpWithTheStoredCookieReadForEachCall) {
    FixtureServer server;
    // The answer sets two cookies: ttwid, whose value the result must report, and sess, which must
    // never be sent back on a later request.
    server.set_routes({{"/room",
                        {{"headers", test::fields({{"Set-Cookie", "ttwid=abc%7C1; Path=/"},
                                                   {"Set-Cookie", "sess=site; Path=/"}})},
                         {"body", test::latin1(test::live_page())}}}});
    test::TempDir data;
    const auto store = data.path / "settings.json";
    const std::string secret = "sessionid=very-secret; ttwid=old";
    // An unrelated key sits beside the cookie setting; only LIVE_COOKIE_KEY is read.
    test::write_file(store,
                     json{{"qcloud", {{"secretId", "x"}}}, {LIVE_COOKIE_KEY, secret}}.dump());

    const std::string url = server.url("/room");
    auto [info, console] = call_get_live_html(url, settings_over(store));
    ASSERT_TRUE(info) << info.error().message;
    // The console names each Set-Cookie of the answer, quoted and in order, but never prints a
    // value.
    EXPECT_EQ(console, "调用了get_live_html " + url + "\n获取直播间的room_info: " + url +
                           "\ncookies: \"ttwid\"\ncookies: \"sess\"\n");
    // The console never shows a cookie value, the room text or the unique id.
    for (const std::string& hidden : {std::string("very-secret"), std::string("abc%7C1"),
                                      test::LIVE_UNIQUE_ID, std::string("7380112233")})
        EXPECT_EQ(console.find(hidden), std::string::npos) << hidden;

    EXPECT_EQ(to_json(*info).dump(), json({{"room_info", test::processed(test::LIVE_ROOM)},
                                           {"ttwid", "abc%7C1"},
                                           {"unique_id", test::LIVE_UNIQUE_ID}})
                                         .dump());
    // room_info is serialized as a JSON string, not as a nested object, so the dump opens with its
    // quote.
    EXPECT_EQ(to_json(*info).dump().substr(0, 14), R"({"room_info":")");

    // A second lookup: the new setting is read; nothing the site set the first time is sent.
    test::write_file(store, json{{LIVE_COOKIE_KEY, "sessionid=changed"}}.dump());
    ASSERT_TRUE(call_get_live_html(url, settings_over(store)).info);
    test::write_file(store, json{{LIVE_COOKIE_KEY, ""}}.dump());
    ASSERT_TRUE(call_get_live_html(url, settings_over(store)).info);
    std::filesystem::remove(store);
    ASSERT_TRUE(call_get_live_html(url, settings_over(store)).info);
    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 4u);
    // Only the first request carries the stored secret. The empty setting and the missing file
    // both produce requests with no Cookie header.
    EXPECT_EQ(cookie_header_of(heads[0]), "cookie: " + secret);
    EXPECT_EQ(cookie_header_of(heads[1]), "cookie: sessionid=changed");
    EXPECT_EQ(cookie_header_of(heads[2]), "");
    EXPECT_EQ(cookie_header_of(heads[3]), "");
    // Starts at 1 because the first request went out before the site had set anything.
    for (size_t i = 1; i < heads.size(); ++i) {
        EXPECT_EQ(heads[i].find("sess=site"), std::string::npos) << heads[i];
        EXPECT_EQ(heads[i].find("abc%7C1"), std::string::npos) << heads[i];
    }
}

TEST(GetLiveHtml, EveryFailureIsTheSameText) {
    FixtureServer server;
    server.set_routes({{"/verify",
                        {{"headers", test::fields({{"Set-Cookie", "ttwid=v"}})},
                         {"body", test::latin1(test::verification_page())}}}});
    test::TempDir data;
    const auto store = data.path / "settings.json";

    // An empty URL fails before any request is made: both opening console lines appear with
    // nothing after the colons, and no cookie lines follow.
    auto [info, console] = call_get_live_html("", settings_over(store));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "This failed!");
    EXPECT_EQ(console, "调用了get_live_html \n获取直播间的room_info: \n");

    // The verification page is fetched and its ttwid cookie name is printed, yet the lookup still
    // fails with the same message.
    auto verify = call_get_live_html(server.url("/verify"), settings_over(store));
    ASSERT_FALSE(verify.info);
    EXPECT_EQ(verify.info.error().message, "This failed!");
    EXPECT_EQ(verify.console, "调用了get_live_html " + server.url("/verify") +
                                  "\n获取直播间的room_info: " + server.url("/verify") +
                                  "\ncookies: \"ttwid\"\n");

    // A cookie holding a newline and a cookie stored as a number are both refused.
    for (const json& bad : {json{{LIVE_COOKIE_KEY, "a=1\nb=2"}}, json{{LIVE_COOKIE_KEY, 42}}}) {
        test::write_file(store, bad.dump());
        auto refused = call_get_live_html(server.url("/verify"), settings_over(store));
        ASSERT_FALSE(refused.info);
        EXPECT_EQ(refused.info.error().message, "This failed!");
    }
    test::write_file(store, "{not json");
    EXPECT_FALSE(call_get_live_html(server.url("/verify"), settings_over(store)).info);
    // Only the first /verify request reached the server. The two refused cookies and the
    // unparsable store all fail before anything is sent.
    EXPECT_EQ(server.request_heads().size(), 1u);
}

TEST(GetLiveHtml, EndedBroadcastHasNoUniqueId) {
    FixtureServer server;
    server.set_routes({{"/ended", {{"body", test::latin1(test::ended_page())}}}});
    testing::internal::CaptureStdout();
    // A default LiveSettings is enough for this lookup to succeed.
    auto info = test::run_awaitable(get_live_html(server.url("/ended"), LiveSettings{}));
    // The captured text is dropped; capturing only keeps the console lines out of the test log.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(info);
    EXPECT_EQ(
        to_json(*info).dump(),
        R"({"room_info":"{\"id_str\":\"99\",\"nickname\":\"主播\"}}","ttwid":"","unique_id":""})");
}

TEST(LiveRoomInfo, JsonFormEscapes) {
    // The explicit length of 15 keeps the trailing NUL byte, which construction from a C string
    // would cut off.
    const LiveRoomInfo info{std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/中\0", 15), "", "id"};
    EXPECT_EQ(
        to_json(info).dump(),
        "{\"room_info\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/中\\u0000\",\"ttwid\":\"\","
        "\"unique_id\":\"id\"}");
}

TEST(LiveCookieSetting, StoredValues) {
    // Only an absent setting, null or a string is accepted; absent and null both give an empty
    // cookie, while a number or an object fails.
    EXPECT_EQ(live_cookie_from_setting(std::nullopt).value(), "");
    EXPECT_EQ(live_cookie_from_setting(json(nullptr)).value(), "");
    EXPECT_EQ(live_cookie_from_setting(json("a=1; b=2")).value(), "a=1; b=2");
    EXPECT_FALSE(live_cookie_from_setting(json(1)));
    EXPECT_FALSE(live_cookie_from_setting(json::object()));
}

TEST(GreetYou, Greets) {
    // The empty name and the non-ASCII name show that the greeting is plain concatenation around
    // the name.
    for (const std::string name : {"", "Ann", "小明 🎉"}) {
        testing::internal::CaptureStdout();
        const std::string greeting = test::run_awaitable(greet_you(name));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "调用了greet_you " + name + "\n");
        EXPECT_EQ(greeting, "Hello, " + name + "! You've been greeted from C++!");
    }
}

}  // namespace
}  // namespace tavori
