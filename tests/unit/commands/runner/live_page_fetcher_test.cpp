/*
 * Tests LivePageFetcher against a local fixture server that serves scripted routes and records
 * each request's head and client port. look_up creates a fetcher for a URL, runs fetch to
 * completion with stdout captured, and checks that the fetcher's room_info field equals the
 * returned one. Routes are JSON objects built by route; extra keys such as keep_alive, hold_body,
 * cut_after and body_file change how the server answers. The tests fix the exact browser-like
 * request, redirect and cookie handling, body decoding, when console lines appear, and which bad
 * inputs fail before anything is sent.
 */
#include "commands/runner/live_page_fetcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "fixture_server.h"
#include "live_pages.h"
#include "run_awaitable.h"

namespace tavori {
namespace {

using nlohmann::json;
using test::FixtureServer;
using test::live_page;
using test::processed;

// Headers are kept as an ordered list, so repeated Set-Cookie fields stay separate and keep their
// order.
json route(const std::string& body, const HeaderList& headers = {},
           const std::string& status = "HTTP/1.1 200 OK") {
    return {{"status", status}, {"headers", test::fields(headers)}, {"body", test::latin1(body)}};
}

LiveSettings with_cookie(std::string cookie) {
    LiveSettings s;
    // read_cookie returns the given cookie on every call, so no settings file is needed.
    s.read_cookie = [cookie]() -> Result<std::string> { return cookie; };
    return s;
}

struct Outcome {
    Result<LiveRoomInfo> info;
    std::string console;
};

Outcome look_up(const std::string& url, LiveSettings settings) {
    testing::internal::CaptureStdout();
    auto fetcher = LivePageFetcher::for_url(url, std::move(settings));
    EXPECT_TRUE(fetcher);
    Result<LiveRoomInfo> info = test::run_awaitable(fetcher->fetch());
    if (info) {
        // After fetch, room_info stays readable on the fetcher itself and equals the returned
        // copy.
        EXPECT_EQ(fetcher->room_info, info->room_info);
    }
    return {std::move(info), testing::internal::GetCapturedStdout()};
}

// Ends every line with a newline, the form each console line takes.
std::string lines(std::initializer_list<std::string> all) {
    std::string out;
    for (const auto& l : all) out += l + "\n";
    return out;
}

// Includes a lower-case set-cookie name, a value without =, names differing only in case or
// suffix, and a name with a quote and a backslash.
const HeaderList COOKIES = {
    {"Set-Cookie", "ttwid=first%7C1; Path=/; HttpOnly"},
    {"Set-Cookie", "TTWID=upper; Path=/"},
    {"Set-Cookie", "broken-without-equals"},
    {"Set-Cookie", "ttwid2=not-it"},
    {"set-cookie", "ttwid=second%7C2; Path=/; Secure"},
    {"Set-Cookie", "odd\"na\\me=1"},
};

TEST(LivePageFetcher, LivePageWithTheRequestOfABrowser) {
    FixtureServer server;
    server.set_routes({{"/live/1", route(live_page(), COOKIES)}});
    const std::string cookie = "sessionid=s3cr3t; ttwid=mine; 中=é";
    const std::string url = server.url("/live/1");
    auto [info, console] = look_up(url, with_cookie(cookie));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->room_info, processed(test::LIVE_ROOM));
    // ttwid comes from the last Set-Cookie named exactly ttwid; TTWID and ttwid2 are ignored.
    EXPECT_EQ(info->ttwid, "second%7C2");
    EXPECT_EQ(info->unique_id, test::LIVE_UNIQUE_ID);
    // One line per named Set-Cookie in arrival order, with quote and backslash escaped inside the
    // quotes; the value without = prints nothing.
    EXPECT_EQ(console,
              lines({"获取直播间的room_info: " + url, R"(cookies: "ttwid")", R"(cookies: "TTWID")",
                     R"(cookies: "ttwid2")", R"(cookies: "ttwid")", R"(cookies: "odd\"na\\me")"}));

    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /live/1 HTTP/1.1");
    auto fields = test::head_fields(heads[0]);
    // Host leads and its value holds the port, so it is checked by name and then dropped before
    // the rest is compared.
    ASSERT_EQ(fields.at(0).first, "Host");
    fields.erase(fields.begin());
    // The remaining fields must match exactly in names, values and order; the names are lower case
    // and sorted, which puts cookie between cache-control and priority.
    const HeaderList expected = {
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
         "*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
        {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"cache-control", "max-age=0"},
        {"cookie", test::latin1(cookie)},
        {"priority", "u=0, i"},
        {"referer", configured_live_referer()},
        {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("macOS")"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Safari/537.36"},
    };
    EXPECT_EQ(fields, expected);
}

TEST(LivePageFetcher, EndedBroadcastTakesTheStreamer) {
    FixtureServer server;
    server.set_routes({{"/ended", route(test::ended_page())}});
    auto [info, console] = look_up(server.url("/ended"), with_cookie(""));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->room_info, processed(test::ENDED_ANCHOR));
    EXPECT_EQ(info->ttwid, "");
    EXPECT_EQ(info->unique_id, "");
    // An ended broadcast prints one extra line after the URL line, and room_info is built from the
    // streamer data rather than from the room.
    EXPECT_EQ(console, lines({"获取直播间的room_info: " + server.url("/ended"), "主播已停播了"}));
    // No cookie setting: no cookie header at all.
    EXPECT_EQ(server.request_heads().at(0).find("\r\ncookie"), std::string::npos);
}

TEST(LivePageFetcher, StatusIsNeverExamined) {
    FixtureServer server;
    const HeaderList cookies = {{"Set-Cookie", "ttwid=err"}, {"Set-Cookie", "a=b"}};
    server.set_routes({
        {"/404", route("<html>Not Found</html>", cookies, "HTTP/1.1 404 Not Found")},
        {"/500", route("<html>oops</html>", cookies, "HTTP/1.1 500 Internal Server Error")},
        {"/500live", route(live_page(), cookies, "HTTP/1.1 500 Internal Server Error")},
        {"/verify", route(test::verification_page(), cookies)},
        {"/empty", route("", cookies)},
    });
    // Pages that are not live rooms fail whatever their status, but only after their cookie names
    // have been printed.
    for (const char* path : {"/404", "/500", "/verify", "/empty"}) {
        auto [info, console] = look_up(server.url(path), with_cookie(""));
        EXPECT_FALSE(info) << path;
        EXPECT_EQ(console, lines({"获取直播间的room_info: " + server.url(path),
                                  R"(cookies: "ttwid")", R"(cookies: "a")"}))
            << path;
    }
    // A live page served with a 500 status still succeeds and gives its ttwid.
    auto [info, console] = look_up(server.url("/500live"), with_cookie(""));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ttwid, "err");
}

// The request's fields after Host, with the cookie header (if any) in its place.
HeaderList browser_fields(const std::string& cookie) {
    // The expectation comes from live_request_headers itself, so a test varies only the cookie
    // while still checking every other field and their order.
    HeaderList fields = live_request_headers(cookie, configured_live_referer()).value();
    for (auto& [name, value] : fields) value = test::latin1(value);
    return fields;
}

HeaderList fields_after_host(const std::string& head) {
    // Checks that Host comes first and strips it, since its value depends on the port.
    auto fields = test::head_fields(head);
    EXPECT_EQ(fields.at(0).first, "Host");
    fields.erase(fields.begin());
    return fields;
}

TEST(LivePageFetcher, RedirectsAreFollowedAndOnlyTheFinalAnswerIsWalked) {
    FixtureServer server;
    server.set_routes({{"/go", route("", {{"Location", "/room"}, {"Set-Cookie", "ttwid=hop"}},
                                     "HTTP/1.1 302 Found")},
                       {"/room", route(live_page(), {{"Set-Cookie", "final=1"}})}});
    auto [info, console] = look_up(server.url("/go"), with_cookie(""));
    ASSERT_TRUE(info) << info.error().message;
    // The 302 answer's ttwid is not reported and its cookie name is not printed; only the final
    // answer is read for names and ttwid.
    EXPECT_EQ(info->ttwid, "");
    EXPECT_EQ(console,
              lines({"获取直播间的room_info: " + server.url("/go"), R"(cookies: "final")"}));
    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /room HTTP/1.1");
    // The cookie set by the hop is still sent on the next request to the same host.
    EXPECT_EQ(fields_after_host(heads[1]), browser_fields("ttwid=hop"));
}

// One Cookie header on every hop, in its place in the header order: the user's cookie and
// then what earlier hops set for that host (RFC 6265, section 5.4). The user's cookie goes
// only to the origin given; cookies go by their host, path and Secure attribute.
TEST(LivePageFetcher, EachHopSendsOneCookieHeader) {
    FixtureServer server;
    // The same fixture server under the name localhost, which the cookie checks below treat as a
    // different host from the one server.url gives.
    const std::string other = "http://localhost:" + std::to_string(server.port);
    server.set_routes({
        {"/go", route("",
                      {{"Location", "/hop2"},
                       {"Set-Cookie", "ttwid=from-hop; Path=/"},
                       {"Set-Cookie", "hop=1"},
                       {"Set-Cookie", "secure=1; Secure"},
                       {"Set-Cookie", "deep=1; Path=/elsewhere"}},
                      "HTTP/1.1 302 Found")},
        {"/hop2", route("", {{"Location", other + "/hop3"}, {"Set-Cookie", "hop=2"}},
                        "HTTP/1.1 301 Moved Permanently")},
        {"/hop3", route("", {{"Location", "/room"}, {"Set-Cookie", "there=1"}},
                        "HTTP/1.1 307 Temporary Redirect")},
        {"/room", route(live_page(), {{"Set-Cookie", "ttwid=final"}})},
    });
    auto [info, console] = look_up(server.url("/go"), with_cookie("user=secret"));
    ASSERT_TRUE(info) << info.error().message;
    // ttwid comes from the final answer, not from the first hop's Set-Cookie.
    EXPECT_EQ(info->ttwid, "final");
    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(fields_after_host(heads[0]), browser_fields("user=secret"));
    // The user's cookie comes first, then ttwid and hop from /go. secure is withheld over http,
    // and deep is withheld because /hop2 lies outside /elsewhere.
    EXPECT_EQ(fields_after_host(heads[1]), browser_fields("user=secret; ttwid=from-hop; hop=1"));
    // Another host: neither the user's cookie nor the first host's cookies.
    EXPECT_EQ(fields_after_host(heads[2]), browser_fields(""));
    // Back on localhost, only there=1 from /hop3 applies; hop=2 was set for the first host.
    EXPECT_EQ(fields_after_host(heads[3]), browser_fields("there=1"));
}

TEST(LivePageFetcher, RedirectLoopsEnd) {
    FixtureServer server;
    // The route redirects to itself, so only the redirect limit ends the lookup, which then fails.
    server.set_routes({{"/loop", route("", {{"Location", "/loop"}}, "HTTP/1.1 302 Found")}});
    EXPECT_FALSE(look_up(server.url("/loop"), with_cookie("")).info);
    EXPECT_EQ(server.request_heads().size(), 21u);  // the request and 20 redirects
}

// Nothing of a lookup's connections outlives it: each request comes on a connection of its
// own, even from a site that keeps connections open, so none is ever reused (or replayed).
TEST(LivePageFetcher, EveryRequestOpensItsOwnConnection) {
    FixtureServer server;
    json go = route("", {{"Location", "/room"}}, "HTTP/1.1 302 Found");
    json room = route(live_page());
    // keep_alive makes the server leave connections open, so a client that pooled connections
    // could reuse one.
    go["keep_alive"] = room["keep_alive"] = true;
    server.set_routes({{"/go", go}, {"/room", room}});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(look_up(server.url("/go"), with_cookie("")).info);
    auto ports = server.request_ports();
    // Two lookups of two requests each; four distinct client ports mean four separate connections.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 4u);
}

// Standard output into a file that the test reads while the lookup still runs.
struct StdoutToFile {
    test::TempDir dir;
    std::filesystem::path path = dir.path / "stdout";
    // Keeps the original descriptor 1 so the destructor can put stdout back.
    int saved = -1;
    StdoutToFile() {
        // Flushes first so that text buffered before the swap goes to the old stdout, not into the
        // file.
        std::fflush(stdout);
        saved = ::dup(1);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutToFile() {
        // Flushes so that everything printed during the test reaches the file before stdout is
        // restored.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    // Rereads the whole file on each call, since the file grows while the fetch prints.
    std::string text() const { return test::read_file(path); }
};

TEST(LivePageFetcher, CookieLinesComeWhenTheHeadArrives) {
    FixtureServer server;
    json held = route(live_page(), {{"Set-Cookie", "ttwid=early"}});
    held["hold_body"] = true;  // the body comes only when the test lets it
    server.set_routes({{"/held", held}});
    // A file is used because GetCapturedStdout ends the capture, so it cannot be read mid-run.
    StdoutToFile out;
    auto fetcher = LivePageFetcher::for_url(server.url("/held"), with_cookie(""));
    ASSERT_TRUE(fetcher);
    // fetch runs on another thread so this one can poll the output while the server withholds the
    // body.
    auto result =
        std::async(std::launch::async, [&] { return test::run_awaitable(fetcher->fetch()); });
    bool early = false;
    // Polls up to 500 times at 20 ms, about 10 seconds, and stops once the cookie line appears.
    for (int i = 0; i < 500 && !early; ++i) {
        early = out.text().find("cookies: \"ttwid\"\n") != std::string::npos;
        if (!early) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The bodies are released whether or not the line appeared, so the fetch can finish and
    // result.get does not block forever.
    server.release_bodies();
    auto info = result.get();
    EXPECT_TRUE(early) << "no cookie line while the body was outstanding";
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->ttwid, "early");
    EXPECT_EQ(out.text(),
              lines({"获取直播间的room_info: " + server.url("/held"), R"(cookies: "ttwid")"}));
}

TEST(LivePageFetcher, BodyIsDecodedByCharsetOrByteOrderMark) {
    FixtureServer server;
    // 中文 in GBK inside the room title.
    const std::string gbk_room = "{\\\"title\\\":\\\"\xD6\xD0\xCE\xC4\\\"}";
    server.set_routes({
        {"/gbk", route(live_page(gbk_room), {{"Content-Type", "text/html; charset=GBK"}})},
        {"/bom",
         route("\xEF\xBB\xBF" + live_page(), {{"Content-Type", "text/html; charset=latin1"}})},
    });
    auto gbk = look_up(server.url("/gbk"), with_cookie(""));
    ASSERT_TRUE(gbk.info) << gbk.info.error().message;
    // The GBK title comes out as UTF-8 inside room_info.
    EXPECT_EQ(gbk.info->room_info, R"({"title":"中文"}})");
    auto bom = look_up(server.url("/bom"), with_cookie(""));
    ASSERT_TRUE(bom.info) << bom.info.error().message;
    EXPECT_EQ(bom.info->room_info, processed(test::LIVE_ROOM));
}

TEST(LivePageFetcher, CutOffBodyFailsAfterTheCookieLines) {
    FixtureServer server;
    const std::string page = live_page();
    json cut = route(page, {{"Set-Cookie", "ttwid=x"}});
    // The server sends the head and then stops 20 bytes before the end of the body.
    cut["cut_after"] = page.size() - 20;
    server.set_routes({{"/cut", cut}});
    auto [info, console] = look_up(server.url("/cut"), with_cookie(""));
    EXPECT_FALSE(info);
    // Cookie names are printed from the head before the body is read, so they appear even though
    // the lookup fails.
    EXPECT_EQ(console,
              lines({"获取直播间的room_info: " + server.url("/cut"), R"(cookies: "ttwid")"}));
}

TEST(LivePageFetcher, LargePage) {
    FixtureServer server;
    std::string padding;
    while (padding.size() < (2u << 20)) padding += "<div class=\"x\">填充 padding text</div>\n";
    const auto file = server.dir.path / "big.html";
    test::write_file(file, live_page(test::LIVE_ROOM, padding));
    server.set_routes({{"/big", {{"body_file", file.string()}}}});
    auto [info, console] = look_up(server.url("/big"), with_cookie(""));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->unique_id, test::LIVE_UNIQUE_ID);
}

TEST(LivePageFetcher, BadHeaderValuesFailBeforeAnythingIsSent) {
    FixtureServer server;
    server.set_routes({{"/live", route(live_page())}});
    // A newline, a lone CR, NUL, DEL or ESC in the cookie each fail the lookup after only the
    // first console line.
    for (const std::string& cookie :
         std::vector<std::string>{"a=1\nb=2", "a=1\r", std::string("a\0b", 3), "a\x7f", "\x1b"}) {
        auto [info, console] = look_up(server.url("/live"), with_cookie(cookie));
        EXPECT_FALSE(info);
        EXPECT_EQ(console, lines({"获取直播间的room_info: " + server.url("/live")}));
    }
    LiveSettings bad_referer = with_cookie("");
    bad_referer.referer = "https://x.example/1?a=\n";
    EXPECT_FALSE(look_up(server.url("/live"), bad_referer).info);
    LiveSettings unreadable;
    unreadable.read_cookie = []() -> Result<std::string> { return fail("store unreadable"); };
    EXPECT_FALSE(look_up(server.url("/live"), unreadable).info);
    // None of the refused cookies, the referer containing a newline, or the failing read_cookie
    // led to a request.
    EXPECT_TRUE(server.request_heads().empty());
    // Tab and bytes from 0x80 pass.
    EXPECT_TRUE(look_up(server.url("/live"), with_cookie("a=1;\tb=\xE9\xFF")).info);
}

TEST(LivePageFetcher, ClientFailuresFail) {
    FixtureServer server;
    server.set_routes({{"/live", route(live_page())}});
    const std::string port = std::to_string(server.port);
    // Without a scheme of its own a URL is refused, never guessed to be http.
    for (const std::string& url :
         std::vector<std::string>{"", "not a url", "http://127.0.0.1:1/", "ftp://127.0.0.1/x",
                                  "127.0.0.1:" + port + "/live", "localhost:" + port + "/live",
                                  "//127.0.0.1:" + port + "/live"}) {
        auto [info, console] = look_up(url, with_cookie("user=secret"));
        EXPECT_FALSE(info) << url;
        EXPECT_EQ(console, lines({"获取直播间的room_info: " + url}));
    }
    // No case reached the server, not even the scheme-less ones that point at its own port.
    EXPECT_TRUE(server.request_heads().empty());
}

TEST(LivePageFetcher, ConfiguredRefererHasTheLiveRoomForm) {
    // The referer must be https with a host, a path made only of digits, and a query.
    const std::regex form(R"(https://[A-Za-z0-9.-]+/[0-9]+\?(.*))");
    std::smatch m;
    const std::string referer = configured_live_referer();
    ASSERT_TRUE(std::regex_match(referer, m, form)) << referer;
    std::vector<std::string> keys;
    std::stringstream query(m[1].str());
    for (std::string pair; std::getline(query, pair, '&');)
        keys.push_back(pair.substr(0, pair.find('=')));
    // Only the query keys are checked, in order, with _ct at both the start and the end; their
    // values are not compared.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "_ct", "action_type", "enter_from_merge", "enter_method", "enter_method_temai",
                  "group_id", "is_livehead_preview_mini_window_show", "mini_window_show_type",
                  "preview_info_str", "request_id", "room_info", "search_tab", "_ct"}));
}

}  // namespace
}  // namespace tavori
