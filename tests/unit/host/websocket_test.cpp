/*
 * Tests the WebSocket client against a Python echo server run as a child process, over ws and over
 * wss with a freshly made certificate. connect starts ws_connect on the host runtime and blocks on
 * a future. Incoming frames land in a Received through its sink, and send waits on a promise for
 * ws_send's completion, so each test reads in sequence. Further tests close from the client side,
 * check URL admission against an HTTP scope and connect-to routing with an Origin header, and
 * refuse bad URLs and messages.
 */
#include "host/plugins/websocket/websocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using host::Json;

// ws_echo_server.py as a child process; with a certificate it speaks wss.
struct EchoServer {
    pid_t pid = -1;
    int port = 0;
    // Forks the server with stdout redirected into a pipe and reads the first integer it prints as
    // the port, throwing if none comes. PR_SET_PDEATHSIG kills the server if the test process dies
    // first. A certificate and key, when given, are passed to the script as arguments.
    explicit EchoServer(const std::string& cert = "", const std::string& key = "") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            const std::string script = std::string(TAVORI_TEST_SUPPORT_DIR) + "/ws_echo_server.py";
            if (cert.empty())
                ::execl("/usr/bin/python3", "python3", script.c_str(), nullptr);
            else
                ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(),
                        nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* f = ::fdopen(fds[0], "r");
        if (!f || std::fscanf(f, "%d", &port) != 1)
            throw std::runtime_error("the echo server did not start");
        std::fclose(f);
    }
    // Kills and reaps the server so no zombie process remains.
    ~EchoServer() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// What the sink received, in order.
struct Received {
    // m guards items, and cv wakes wait_for after every push.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> items;
    // The sink runs on the runtime's side rather than the test thread, so each push takes the
    // lock.
    host::WsSink sink() {
        return [this](Json j) {
            std::lock_guard lock(m);
            items.push_back(std::move(j));
            cv.notify_all();
        };
    }
    // Waits up to ten seconds for at least n items and returns a copy of all of them so far; on
    // timeout it returns fewer, which callers catch by checking the size.
    std::vector<Json> wait_for(size_t n) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return items.size() >= n; });
        return items;
    }
};

// Blocks until the connection attempt finishes; ca, when set, names an extra CA file for wss.
host::Result<std::shared_ptr<host::WsConnection>> connect(const std::string& url, Received& r,
                                                          const std::string& ca = "") {
    host::WsOptions options;
    options.extra_ca_file = ca;
    return boost::asio::co_spawn(host::runtime(), host::ws_connect(url, options, r.sink()),
                                 boost::asio::use_future)
        .get();
}

// Converts the JSON first, so a malformed message fails without touching the connection. The
// callback refers to done on this frame, so the wait has to finish before the function returns.
host::Result<void> send(const std::shared_ptr<host::WsConnection>& c, const Json& message) {
    auto m = host::ws_message_from(message);
    if (!m) return tl::unexpected(m.error());
    std::promise<host::Result<void>> done;
    host::ws_send(c, *m, [&](host::Result<void> st) { done.set_value(st); });
    return done.get_future().get();
}

Json item(const char* type, Json data) {
    return Json{{"type", type}, {"data", std::move(data)}};
}

// Messages, a ping from the server, and the server's close arrive in the order sent.
void round_trip(const std::string& url, const std::string& ca) {
    // Binary data travels as an array of byte values. The echo server answers the text "ping" with
    // a Ping before echoing it, and answers "close" with a close frame carrying code 4001 and
    // reason "bye", five items in all.
    Received r;
    auto c = connect(url, r, ca);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "héllo"}}));
    auto sent = send(*c, {{"type", "Binary"}, {"data", {0, 1, 255}}});
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "ping"}}));
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "close"}}));
    auto got = r.wait_for(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], item("Text", "héllo"));
    EXPECT_EQ(got[1], item("Binary", {0, 1, 255}));
    EXPECT_EQ(got[2], item("Ping", {104, 105}));
    EXPECT_EQ(got[3], item("Text", "ping"));
    EXPECT_EQ(got[4], item("Close", {{"code", 4001}, {"reason", "bye"}}));
    // After the server's close, a send fails with a fixed message.
    auto late = send(*c, {{"type", "Text"}, {"data", "late"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the connection is closed");
}

TEST(WebSocket, RoundTripOverWs) {
    EchoServer server;
    round_trip("ws://127.0.0.1:" + std::to_string(server.port) + "/echo", "");
}

struct Cert {
    fs::path dir = fs::temp_directory_path() / ("ws-cert-" + std::to_string(::getpid()));
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    Cert() {
        fs::create_directories(dir);
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    ~Cert() { fs::remove_all(dir); }
};

// Without the test CA the same server is refused during the TLS handshake.
TEST(WebSocket, RoundTripOverWssWithATestCaAndRefusedWithoutIt) {
    Cert cert;
    EchoServer server(cert.cert, cert.key);
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port) + "/";
    round_trip(url, cert.cert);
    Received r;
    auto untrusted = connect(url, r);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message.find("TLS handshake"), std::string::npos)
        << untrusted.error().message;
}

// The echo server answers "path" with the request target, so the path and query survive the
// handshake. After ws_close the echoed Close arrives with code 1000.
TEST(WebSocket, ClosingFromOurSideEndsWithTheEchoedClose) {
    EchoServer server;
    Received r;
    auto c = connect("ws://127.0.0.1:" + std::to_string(server.port) + "/a/b?x=1", r);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "path"}}));
    ASSERT_EQ(r.wait_for(1).at(0), item("Text", "/a/b?x=1"));
    host::ws_close(*c);  // what a forgotten connection gets when its page goes away
    auto got = r.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["type"], "Close");
    EXPECT_EQ(got[1]["data"]["code"], 1000) << got[1].dump();
}

TEST(WebSocket, TheHttpScopeDecidesWhereItMayConnect) {
    // A wss URL is admitted only if its https form matches an allowed url pattern and no denied
    // one. The rows show that host case and a trailing dot are ignored, the default port 443
    // matches while another port does not, a wildcard needs a label before the suffix, the deny
    // entry beats the wildcard, and userinfo, a fragment hiding an @, raw IP forms and non-ws
    // schemes are refused.
    host::ScopeLists scope;
    for (const char* p : {"https://*.quelt.com", "https://*.tavtools.com",
                          "https://*.tencentcloudapi.com", "https://api.ipify.org"})
        scope.allow.push_back(Json{{"url", p}});
    scope.deny.push_back(Json{{"url", "https://private.quelt.com"}});
    const std::pair<const char*, bool> cases[] = {
        {"wss://chat.quelt.com/ws", true},
        {"wss://CHAT.Quelt.COM./ws?x=1", true},
        {"wss://chat.quelt.com:443/", true},
        {"wss://api.ipify.org/", true},
        {"wss://private.quelt.com/", false},
        {"wss://PRIVATE.quelt.com./", false},
        {"wss://private.quelt.com:443/", false},
        {"ws://chat.quelt.com/", false},  // plain: every pattern names https
        {"wss://chat.quelt.com:8443/", false},
        {"wss://quelt.com/", false},
        {"wss://evil.example/", false},
        {"wss://chat.quelt.com.evil.example/", false},
        {"ws://127.0.0.1:8080/", false},
        {"wss://127.0.0.1/", false},
        {"wss://2130706433/", false},
        {"wss://[::1]/", false},
        {"wss://user@chat.quelt.com/", false},
        {"wss://chat.quelt.com@evil.example/", false},
        {"wss://evil.example#@chat.quelt.com/", false},
        {"https://chat.quelt.com/", false},
        {"", false},
    };
    for (const auto& [url, admitted] : cases)
        EXPECT_EQ(host::ws_url_admitted(scope, url), admitted) << url;

    // Entries are comma separated as host:port:to_host:to_port, and a malformed one such as "bad"
    // is dropped, so two of the three remain.
    auto to = host::parse_connect_to("a.quelt.com:443:127.0.0.1:9001,bad,b.x:1:c:2");
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].host, "a.quelt.com");
    EXPECT_EQ(to[0].to_port, "9001");
    EXPECT_EQ(to[1].to_host, "c");
}

// The URL names echo.test, yet connect_to sends the handshake to the local echo server, which
// answers "origin" with the Origin header it received.
TEST(WebSocket, TheHandshakeCarriesTheOriginAndGoesWhereTestsRouteIt) {
    EchoServer server;
    Received r;
    host::WsOptions options;
    options.origin = "tavori://localhost";
    options.connect_to =
        host::parse_connect_to("echo.test:80:127.0.0.1:" + std::to_string(server.port));
    auto c = boost::asio::co_spawn(host::runtime(),
                                   host::ws_connect("ws://echo.test/", options, r.sink()),
                                   boost::asio::use_future)
                 .get();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "origin"}}));
    ASSERT_TRUE(send(*c, {{"type", "Text"}, {"data", "close"}}));
    auto got = r.wait_for(2);  // the sink is done with r once the Close came
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], item("Text", "tavori://localhost"));
    EXPECT_EQ(got[1]["type"], "Close");
}

TEST(WebSocket, BadUrlsAndMessagesAreRefused) {
    Received r;
    // Refused before any connection: a non-ws scheme, no host, a port above 65535, userinfo, and
    // no scheme at all.
    for (const char* url :
         {"http://127.0.0.1/", "ws://", "ws://host:99999/", "ws://u@host/", "nothing"})
        EXPECT_FALSE(connect(url, r)) << url;
    {
        // Nobody listens on a port that was just given back.
        EchoServer gone;
        // The port is taken before the server is killed, so the later attempt finds nothing
        // listening there.
        const std::string url = "ws://127.0.0.1:" + std::to_string(gone.port) + "/";
        ::kill(gone.pid, SIGKILL);
        ::waitpid(gone.pid, nullptr, 0);
        auto refused = connect(url, r);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("cannot connect"), std::string::npos)
            << refused.error().message;
    }
    // Rejected: Text data that is not a string, a byte above 255, a Ping payload of 126 bytes
    // where control frames hold at most 125, close code 1006 which may not be sent, an unknown
    // type, and a bare string.
    for (const Json& m :
         {Json{{"type", "Text"}, {"data", 5}}, Json{{"type", "Binary"}, {"data", {256}}},
          Json{{"type", "Ping"}, {"data", Json::array_t(126, 1)}},
          Json{{"type", "Close"}, {"data", {{"code", 1006}}}}, Json{{"type", "Nope"}},
          Json("Text")})
        EXPECT_FALSE(host::ws_message_from(m)) << m.dump();
    // An IPv6 host loses its brackets in host but keeps them in the Host header value, the
    // fragment is dropped from the target, and a ws URL without a port gets 80.
    auto u = host::parse_ws_url("wss://[::1]:8443/p?q#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->target, "/p?q");
    EXPECT_EQ(u->host_header, "[::1]:8443");
    EXPECT_EQ(host::parse_ws_url("ws://example.com")->port, "80");
}

}  // namespace
