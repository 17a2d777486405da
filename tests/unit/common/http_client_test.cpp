/*
 * Tests http_fetch against a local FixtureServer whose routes, keyed by path, set the status line,
 * headers and body and can delay, hold, cut short, keep alive or drop the length of an answer; the
 * server records each request head, its body and the client port. The helper fetch runs one
 * request to completion, while one test spawns several coroutines on a single io_context. The
 * cases cover the exact head sent, redirects and the on_head callback, connection reuse, time and
 * size limits, input refused before sending, and TLS trust with https-only redirects.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <future>
#include <set>
#include <thread>

#include "fixture_server.h"
#include "run_awaitable.h"

namespace tavori {
namespace {

using nlohmann::json;
using test::fields;
using test::FixtureServer;
using test::head_fields;

// run_awaitable drives the awaitable to completion so a test can read the Result directly.
Result<HttpResponse> fetch(HttpRequest request) {
    return test::run_awaitable(http_fetch(std::move(request)));
}

// A request with only its URL set; the request line in the first test shows the method then
// defaults to GET.
HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersInOrder) {
    FixtureServer server;
    server.set_routes({{"/h", {{"body", "ok"}}}});
    HttpRequest r = get(server.url("/h"));
    r.headers = {{"X-Zeta", "2"},
                 {"accept", "text/html"},
                 {"X-Alpha", " spaced value"},
                 {"X-Empty", ""},
                 {"sec-ch-ua", "\"A\";v=\"1\""}};
    auto answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /h HTTP/1.1");
    auto fields = head_fields(heads[0]);
    ASSERT_FALSE(fields.empty());
    // Host is the one field the client puts first; after it come the given headers in their order,
    // with their case, a leading blank and an empty value kept as given.
    EXPECT_EQ(fields[0].first, "Host");
    fields.erase(fields.begin());
    EXPECT_EQ(fields, (HeaderList{{"X-Zeta", "2"},
                                  {"accept", "text/html"},
                                  {"X-Alpha", " spaced value"},
                                  {"X-Empty", ""},
                                  {"sec-ch-ua", "\"A\";v=\"1\""}}));
}

TEST(HttpClient, AddsNoHeaderButHostAndContentLength) {
    FixtureServer server;
    server.set_routes({{"/p", {{"body", "ok"}}}});
    struct Case {
        const char* name;
        std::string method;
        HeaderList headers;
        std::string body;
        HeaderList sent;  // besides Host, in any order
    };
    // 2u << 20 is 2 MiB; the expected fields for this case hold only Content-Length, so no Expect
    // field may be sent.
    const std::string big(2u << 20, 'b');  // past the size from which curl would ask to continue
    const Case cases[] = {
        {"GET without headers", "GET", {}, "", {}},
        {"small POST", "POST", {}, "a=1", {{"Content-Length", "3"}}},
        {"2 MiB POST", "POST", {}, big, {{"Content-Length", std::to_string(big.size())}}},
        {"POST with its own Content-Type",
         "POST",
         {{"Content-Type", "application/json"}},
         "{}",
         {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        HttpRequest r = get(server.url("/p"));
        r.method = c.method;
        r.headers = c.headers;
        r.body = c.body;
        auto answer = fetch(r);
        ASSERT_TRUE(answer) << answer.error().message;
        // After clear_requests the first logged line is this case's request, with its raw head and
        // body; sorting both lists below compares them regardless of order.
        std::ifstream in(server.dir.path / "requests.jsonl");
        std::string line;
        std::getline(in, line);
        const json logged = json::parse(line);
        auto sent = head_fields(logged.at("head").get<std::string>());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].first, "Host");
        sent.erase(sent.begin());
        HeaderList expected = c.sent;
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(logged.at("body").get<std::string>(), c.body);
    }
}

TEST(HttpClient, MethodsAndBodies) {
    FixtureServer server;
    server.set_routes({{"/m", {{"status", "HTTP/1.1 201 Created"}, {"body", "made"}}}});
    struct Case {
        std::string method, body, request_line;
    };
    for (const Case& c :
         {Case{"POST", "{\"a\":1}", "POST /m HTTP/1.1"}, Case{"POST", "", "POST /m HTTP/1.1"},
          Case{"PUT", "xyz", "PUT /m HTTP/1.1"}, Case{"DELETE", "", "DELETE /m HTTP/1.1"}}) {
        server.clear_requests();
        HttpRequest r = get(server.url("/m"));
        r.method = c.method;
        r.body = c.body;
        r.headers = {{"Content-Type", "application/json"}};
        auto answer = fetch(r);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 201);
        auto heads = server.request_heads();
        ASSERT_EQ(heads.size(), 1u) << c.method;
        EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), c.request_line);
        std::ifstream in(server.dir.path / "requests.jsonl");
        std::string line;
        std::getline(in, line);
        // Even an empty POST and a bodyless DELETE reach the server with the given method in the
        // request line.
        EXPECT_EQ(json::parse(line).at("body"), c.body) << c.method;
    }
}

// The first hop answers 302 with a cookie and a marker header; the final hop repeats Set-Cookie
// with another field between, so order and duplicates can be checked.
json redirect_routes() {
    return {
        {"/start",
         {{"status", "HTTP/1.1 302 Found"},
          {"headers",
           fields({{"Location", "/final"}, {"Set-Cookie", "hop=1; Path=/"}, {"X-Hop", "yes"}})},
          {"body", "moved"}}},
        {"/final",
         {{"headers",
           fields(
               {{"X-Final", "1"}, {"Set-Cookie", "b=2"}, {"X-Mid", "m"}, {"Set-Cookie", "c=3"}})},
          {"body", "landed"}}}};
}

TEST(HttpClient, RedirectsDeliverTheFinalAnswerWithItsHeadersInOrder) {
    FixtureServer server;
    server.set_routes(redirect_routes());
    HttpRequest r = get(server.url("/start"));
    r.follow_redirects = true;
    std::vector<long> heads_told;
    r.on_head = [&](long status, const HeaderList&) { heads_told.push_back(status); };
    auto answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "landed");
    EXPECT_EQ(answer->effective_url, server.url("/final"));
    // Only the final answer's fields come back, in order and with both Set-Cookie fields, so the
    // first hop's cookie and X-Hop are absent; the last two are added by the server.
    EXPECT_EQ(answer->headers, (HeaderList{{"X-Final", "1"},
                                           {"Set-Cookie", "b=2"},
                                           {"X-Mid", "m"},
                                           {"Set-Cookie", "c=3"},
                                           {"Content-Length", "6"},
                                           {"Connection", "close"}}));
    EXPECT_EQ(server.request_heads().size(), 2u);
    // on_head is told of the delivered answer only, not of each hop.
    EXPECT_EQ(heads_told, std::vector<long>{200});  // only the final head

    r.follow_redirects = false;
    heads_told.clear();
    answer = fetch(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(heads_told, std::vector<long>{302});
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->body, "moved");
    // Without following, the 302 itself is the answer: Location comes first and the hop's cookie
    // second.
    EXPECT_EQ(answer->headers[1],
              (std::pair<std::string, std::string>{"Set-Cookie", "hop=1; Path=/"}));
}

TEST(HttpClient, TheHeadIsToldBeforeTheBodyArrives) {
    FixtureServer server;
    server.set_routes({{"/held",
                        {{"headers", fields({{"Set-Cookie", "a=1"}})},
                         {"body", "the body"},
                         {"hold_body", true}}}});
    std::promise<HeaderList> head;
    HttpRequest r = get(server.url("/held"));
    r.on_head = [&](long status, const HeaderList& h) {
        EXPECT_EQ(status, 200);
        head.set_value(h);
    };
    // The fetch runs on another thread because the body is held, so this thread can release it
    // once the head has been told.
    auto answer = std::async(std::launch::async, [&] { return fetch(r); });
    auto told = head.get_future();
    // The server sends the body only after it is released: the head must come first.
    ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(told.get().at(0), (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
    server.release_bodies();
    auto done = answer.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->body, "the body");
}

TEST(HttpClient, FreshConnectionsAreNeitherReusedNorLeftForOthers) {
    FixtureServer server;
    server.set_routes({{"/k", {{"body", "k"}, {"keep_alive", true}}}});
    auto call = [&](bool fresh) {
        HttpRequest r = get(server.url("/k"));
        r.fresh_connection = fresh;
        ASSERT_TRUE(fetch(r));
    };
    call(true);   // its connection is closed after the call, so ...
    call(false);  // ... a plain call opens one, which the client keeps and ...
    call(false);  // ... reuses for the next plain call; ...
    call(true);   // ... a fresh call never takes it.
    auto ports = server.request_ports();
    ASSERT_EQ(ports.size(), 4u);
    // The second and third calls share one server port, so the kept connection was reused; the
    // first, second and fourth calls each used a different port.
    EXPECT_EQ(ports[1], ports[2]);
    EXPECT_EQ(std::set<int>({ports[0], ports[1], ports[3]}).size(), 3u);
}

TEST(HttpClient, TotalTimeoutEndsASlowAnswer) {
    FixtureServer server;
    server.set_routes({{"/slow", {{"delay_ms", 3000}, {"body", "late"}}}});
    HttpRequest r = get(server.url("/slow"));
    r.total_timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto answer = fetch(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, CURLE_OPERATION_TIMEDOUT);
    // The answer would take 3000 ms, so a 300 ms limit must end the call well under 2500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(HttpClient, BodyLimitAndCutOffBodiesFail) {
    FixtureServer server;
    const std::string body(1000, 'x');
    server.set_routes({{"/sized", {{"body", body}}},
                       {"/unsized", {{"body", body}, {"no_length", true}}},
                       {"/cut", {{"body", body}, {"cut_after", 400}}}});
    for (const char* path : {"/sized", "/unsized"}) {
        HttpRequest r = get(server.url(path));
        // A 1000-byte body fails under a 999-byte limit whether or not it carries a
        // Content-Length, and passes at exactly 1000.
        r.max_body_bytes = 999;
        auto answer = fetch(r);
        EXPECT_FALSE(answer) << path;
        r.max_body_bytes = 1000;
        answer = fetch(r);
        ASSERT_TRUE(answer) << path << answer.error().message;
        EXPECT_EQ(answer->body, body);
    }
    auto answer = fetch(get(server.url("/cut")));
    ASSERT_FALSE(answer);
    // The server stops after 400 of the promised 1000 bytes, so curl reports a partial transfer.
    EXPECT_EQ(answer.error().code, CURLE_PARTIAL_FILE);
}

TEST(HttpClient, KeepsTheFinalHeadWhenTheBodyFails) {
    FixtureServer server;
    server.set_routes({{"/cut",
                        {{"headers", fields({{"Set-Cookie", "a=1"}})},
                         {"body", std::string(1000, 'x')},
                         {"cut_after", 10}}},
                       {"/away",
                        {{"status", "HTTP/1.1 302 Found"},
                         {"headers", fields({{"Location", "http://127.0.0.1:1/nowhere"},
                                             {"Set-Cookie", "hop=1"}})}}}});
    HttpRequest r = get(server.url("/cut"));
    // With this flag a failed body still yields success, carrying the body error, the final head
    // and the 10 bytes that arrived.
    r.keep_head_on_body_error = true;
    auto answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(answer->body_error);
    EXPECT_EQ(answer->body_error->code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(answer->headers.at(0), (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
    EXPECT_EQ(answer->body, std::string(10, 'x'));
    // A redirect whose next hop fails delivered no final head.
    r = get(server.url("/away"));
    r.keep_head_on_body_error = true;
    r.follow_redirects = true;
    EXPECT_FALSE(fetch(r));
}

TEST(HttpClient, ResumesOnTheCallersExecutorAndRunsTransfersSideBySide) {
    FixtureServer server;
    server.set_routes({{"/slow", {{"delay_ms", 400}, {"body", "a"}}}});
    boost::asio::io_context io;
    const auto caller = std::this_thread::get_id();
    // All four coroutines run on the one thread that calls io.run, so the counter needs no lock.
    int finished = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto answer = co_await http_fetch(get(server.url("/slow")));
                EXPECT_TRUE(answer);
                EXPECT_EQ(std::this_thread::get_id(), caller);
                ++finished;
            },
            boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(finished, 4);
    // Four 400 ms answers one after another would take 1600 ms, so finishing under 1500 ms shows
    // they ran side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(HttpClient, BadInputFailsWithoutSending) {
    FixtureServer server;
    HttpRequest r = get(server.url("/x"));
    r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    // A value holding CR LF is refused before anything is sent.
    EXPECT_FALSE(fetch(r));
    // Only URLs that name http or https: curl would guess http for the others.
    for (const std::string& url :
         {std::string("file:///etc/passwd"), server.url("/x").substr(std::string("http://").size()),
          std::string("localhost:") + std::to_string(server.port) + "/x",
          std::string("//127.0.0.1:") + std::to_string(server.port) + "/x"}) {
        auto answer = fetch(get(url));
        EXPECT_FALSE(answer) << url;
    }
    r = get(server.url("/x"));
    r.extra_ca_file = (server.dir.path / "missing.pem").string();
    // A missing extra CA file also fails before sending; none of these requests reached the
    // server.
    EXPECT_FALSE(fetch(r));
    EXPECT_TRUE(server.request_heads().empty());
}

TEST(HttpClient, NamesValuesAndMethodsThatCouldSplitTheRequestAreNeverSent) {
    using namespace std::string_literals;
    FixtureServer server;
    server.set_routes({{"/h", {{"body", "ok"}}}});
    struct Case {
        std::string method;
        HeaderList headers;
    };
    const Case cases[] = {
        {"GET", {{"Host;private.quelt.com\0"s, "x"}}},  // curl cut it at the NUL, then read ";"
        {"GET", {{"Host;private.quelt.com", "x"}}},
        {"GET", {{"X-A\0Host"s, "x"}}},
        {"GET", {{"X A", "1"}}},
        {"GET", {{"X:A", "1"}}},
        {"GET", {{"X-A\r\nHost", "1"}}},
        {"GET", {{"", "1"}}},
        {"GET", {{"X-\xc3\xa9", "1"}}},
        {"GET", {{"(X)", "1"}}},
        {"GET", {{"X-A", "1\0"s}}},
        {"GET", {{"X-A", "1\r\nHost: private.quelt.com"}}},
        {"GET", {{"X-A", "1\nHost: private.quelt.com"}}},
        {"GET /h HTTP/1.1\r\nHost: private.quelt.com\r\nX:", {}},
        {"GE T", {}},
        {"", {}},
        {"GET\0"s, {}},
    };
    // Names must be tokens, values may not hold CR, LF or NUL, and the method must be a nonempty
    // token, so a name with a blank, colon, NUL, non-ASCII byte or parenthesis is refused.
    for (const Case& c : cases) {
        HttpRequest r = get(server.url("/h"));
        r.method = c.method;
        r.headers = c.headers;
        EXPECT_FALSE(fetch(r)) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].first);
    }
    EXPECT_TRUE(server.request_heads().empty());

    // Every token character in a name; blanks, ";" and ":" in a value.
    HttpRequest r = get(server.url("/h"));
    r.headers = {{"!#$%&'*+-.^_`|~09azAZ", "a\tb ;: c"}};
    auto answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    auto sent = head_fields(heads[0]);
    // The token-rich name and the blank-filled value go out unchanged as the last field, so
    // nothing is added after the caller's headers.
    EXPECT_EQ(sent.back(),
              (std::pair<std::string, std::string>{"!#$%&'*+-.^_`|~09azAZ", "a\tb ;: c"}))
        << heads[0];
}

// A certificate for 127.0.0.1 and its key, in the folder.
std::pair<std::string, std::string> make_certificate(const test::TempDir& keys) {
    const auto cert = (keys.path / "cert.pem").string();
    const auto key = (keys.path / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return {};
    return {cert, key};
}

TEST(HttpClient, HttpsOnlyNeverAsksAPlainHttpHop) {
    test::TempDir keys;
    auto [cert, key] = make_certificate(keys);
    ASSERT_FALSE(cert.empty());
    FixtureServer plain;
    plain.set_routes({{"/pkg", {{"body", "package"}}}});
    // The secure server uses that certificate, and its only route redirects to the plain server.
    FixtureServer secure(cert, key);
    secure.set_routes({{"/go",
                        {{"status", "HTTP/1.1 302 Found"},
                         {"headers", fields({{"Location", plain.url("/pkg")}})}}}});
    HttpRequest r = get(secure.url("/go"));
    r.follow_redirects = true;
    r.extra_ca_file = cert;
    r.https_only = true;
    EXPECT_FALSE(fetch(r));
    // The refused hop is never asked: the secure server saw one request and the plain one none.
    EXPECT_EQ(secure.request_heads().size(), 1u);
    EXPECT_TRUE(plain.request_heads().empty());
    HttpRequest direct = get(plain.url("/pkg"));
    direct.https_only = true;
    // https_only also refuses a plain http URL given directly.
    EXPECT_FALSE(fetch(direct));
    EXPECT_TRUE(plain.request_heads().empty());

    r.https_only = false;  // the same chain is followed without it
    auto answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "package");
}

TEST(HttpClient, ExtraCaFileIsTrustedBesideTheSystemBundle) {
    test::TempDir keys;
    auto [cert, key] = make_certificate(keys);
    ASSERT_FALSE(cert.empty());
    FixtureServer server(cert, key);
    server.set_routes({{"/tls", {{"body", "secure"}}}});
    auto answer = fetch(get(server.url("/tls")));
    ASSERT_FALSE(answer);
    // The self-signed certificate fails verification without extra_ca_file; naming it as an extra
    // CA lets the same request through.
    EXPECT_EQ(answer.error().code, CURLE_PEER_FAILED_VERIFICATION);
    HttpRequest r = get(server.url("/tls"));
    r.extra_ca_file = cert;
    answer = fetch(r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "secure");
}

}  // namespace
}  // namespace tavori
