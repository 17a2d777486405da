/*
 * Exercises the updater against real minisign signatures and a local HTTPS fixture server with its
 * own throwaway certificate. SetUp makes two key pairs and a certificate, builds settings from a
 * JSON config that holds the base64 public key, and adds the test certificate as an extra CA. The
 * tests then cover signature checks, version comparison, endpoint templating, update checks,
 * downloads with progress, installation in place, redirects and a manifest nested too deep. Keys
 * and packages live in a TempDir owned by each test's fixture.
 */
#include "host/plugins/updater/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "fixture_server.h"
#include "run_awaitable.h"

namespace {

namespace fs = std::filesystem;
using host::Json;
using tavori::test::FixtureServer;
using tavori::test::read_file;
using tavori::test::TempDir;
using tavori::test::write_file;

// Encodes with libsodium's original base64 alphabet. ENCODED_LEN counts the terminating NUL that
// sodium_bin2base64 writes, so the buffer is sized for it and the last character is dropped
// afterwards; without the resize the string would end in '\0'.
std::string b64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Runs a shell command with its output silenced and fails the test if it exits non-zero. ASSERT_EQ
// in this helper returns only from the helper, so the caller's next lines still run after a
// failure.
void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Keys, packages and signatures made by Debian's minisign; an HTTPS server with its own CA.
class Updater : public ::testing::Test {
protected:
    // Paths of the signing key pair, a second unrelated pair for foreign signatures, and the
    // server's certificate and key, all inside dir.
    TempDir dir;
    std::string pub, sec, other_pub, other_sec, cert, key;
    host::UpdaterSettings settings;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto p = [&](const char* n) { return (dir.path / n).string(); };
        pub = p("k.pub"), sec = p("k.key"), other_pub = p("o.pub"), other_sec = p("o.key");
        cert = p("cert.pem"), key = p("key.pem");
        run("minisign -G -W -p " + pub + " -s " + sec);
        run("minisign -G -W -p " + other_pub + " -s " + other_sec);
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert);
        // The public key file goes in base64 as the pubkey setting, and "1.2.3" is the current
        // version that checks compare against and that fills {{current_version}}.
        auto s = host::updater_settings_from(
            Json{{"endpoints", {"https://x/"}}, {"pubkey", b64(read_file(pub))}}, "1.2.3");
        ASSERT_TRUE(s) << s.error().message;
        settings = *s;
        // Trusting the test certificate is what lets the HTTPS requests to the fixture server
        // succeed.
        settings.extra_ca_file = cert;
    }

    // The package and the text of its signature file.
    std::pair<std::string, std::string> package(const std::string& name, const std::string& body,
                                                const std::string& flags = "",
                                                const std::string& with = "") {
        // Writes body to a file, signs it with the main secret key unless another is given, and
        // uses "tavori test" as the trusted comment; flags go straight to minisign, for example -l
        // for the legacy form. Returns the body and the text of the .minisig file minisign writes
        // beside it.
        fs::path f = dir.path / name;
        write_file(f, body);
        run("minisign -S " + flags + " -s " + (with.empty() ? sec : with) + " -m " + f.string() +
            " -t 'tavori test'");
        return {body, read_file(f.string() + ".minisig")};
    }
};

// Views the string's bytes without copying, so the span is valid only while s lives.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Accepts the default prehashed form and the legacy form, then refuses four cases: one byte
// appended, a signature by the other key, a trusted comment changed only in case, and text that is
// no signature.
TEST_F(Updater, SignaturesHoldOnlyForTheSignedBytesUnderOurKey) {
    auto [body, prehashed] = package("a.bin", "new program v1.2.4");
    auto [body_l, legacy] = package("l.bin", "legacy form", "-l");
    auto [body_o, foreign] = package("o.bin", "new program v1.2.4", "", other_sec);
    EXPECT_TRUE(host::verify_minisign(settings.key, bytes(body), prehashed));
    EXPECT_TRUE(host::verify_minisign(settings.key, bytes(body_l), legacy));
    EXPECT_FALSE(host::verify_minisign(settings.key, bytes(body + "x"), prehashed));
    EXPECT_FALSE(host::verify_minisign(settings.key, bytes(body_o), foreign));
    std::string comment = prehashed;
    // 11 is the length of "tavori test"; changing only its case keeps the file's layout, so only
    // the comment's own signature can fail.
    comment.replace(comment.find("tavori test"), 11, "tavori TEST");
    auto c = host::verify_minisign(settings.key, bytes(body), comment);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "the signature's trusted comment is not valid");
    EXPECT_FALSE(host::verify_minisign(settings.key, bytes(body), "garbage"));
}

// want is -1, 0 or 1 and the result is folded to its sign, so any magnitude passes. The rows show
// parts compared as numbers (1.10 above 1.9), an optional leading v, a pre-release below its
// release, numeric pre-release identifiers compared as numbers and below alphanumeric ones, and
// build metadata ignored.
TEST(UpdaterVersions, CompareAsSemanticVersions) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {{"1.2.3", "1.2.3", 0},         {"1.2.4", "1.2.3", 1},
                 {"1.10.0", "1.9.9", 1},        {"v2.0.0", "1.99.99", 1},
                 {"1.2.3-beta.1", "1.2.3", -1}, {"1.2.3-beta.2", "1.2.3-beta.10", -1},
                 {"1.2.3-alpha", "1.2.3-1", 1}, {"1.2.3+build7", "1.2.3", 0},
                 {"0.9.0", "1.2.3", -1}};
    for (const auto& c : cases) {
        auto r = host::compare_versions(c.a, c.b);
        ASSERT_TRUE(r) << c.a;
        EXPECT_EQ(*r < 0 ? -1 : *r > 0, c.want) << c.a << " vs " << c.b;
    }
    // Two or four parts, a non-number, the empty string and an empty pre-release are errors rather
    // than comparisons.
    for (const char* bad : {"1.2", "1.2.3.4", "x", "", "1.2.3-"})
        EXPECT_FALSE(host::compare_versions(bad, "1.2.3")) << bad;
}

// Placeholders are also found when percent-encoded, with hex digits in either case (%7B and %7b);
// the expected URLs show target linux, arch x86_64 and the version from SetUp.
TEST_F(Updater, EndpointPlaceholdersAreFilledAlsoWhenPercentEncoded) {
    EXPECT_EQ(
        host::expand_endpoint(
            "https://h/u.json?target={{target}}&arch={{arch}}&current_version={{current_version}}",
            settings),
        "https://h/u.json?target=linux&arch=x86_64&current_version=1.2.3");
    EXPECT_EQ(host::expand_endpoint(
                  "https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}", settings),
              "https://h/linux/x86_64/1.2.3");
}

// The newer manifest lists its package under platforms for linux-x86_64 with a base64 signature,
// and the check hands back the decoded signature text. Same, older and 204 No Content answers
// succeed with no update, while a plain-http endpoint is an error.
TEST_F(Updater, ChecksOfferOnlyANewerVersionOverHttps) {
    FixtureServer server(cert, key);
    auto [body, sig] = package("p.bin", "the new program");
    Json newer = {{"version", "1.2.4"},
                  {"notes", "fixes"},
                  {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64", {{"url", server.url("/p.bin")}, {"signature", b64(sig)}}}}}};
    Json older = newer;
    older["version"] = "1.2.2";
    server.set_routes(
        {{"/new.json", {{"body", newer.dump()}}},
         {"/old.json", {{"body", older.dump()}}},
         {"/same.json",
          {{"body", Json{{"version", "1.2.3"}, {"url", "https://x"}, {"signature", ""}}.dump()}}},
         {"/none.json", {{"status", "HTTP/1.1 204 No Content"}}}});
    // Each check copies the settings, swaps in one endpoint and drives the returned awaitable to
    // completion.
    auto check = [&](const std::string& endpoint) {
        host::UpdaterSettings s = settings;
        s.endpoints = {endpoint};
        return tavori::test::run_awaitable(host::check_for_update(s));
    };
    auto r = check(server.url(
        "/new.json?target={{target}}&arch={{arch}}&current_version={{current_version}}"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, "1.2.4");
    EXPECT_EQ((*r)->body, "fixes");
    EXPECT_EQ((*r)->url, server.url("/p.bin"));
    EXPECT_EQ((*r)->signature, sig);
    // The last request line shows the placeholders were filled before the request went out.
    auto heads = server.request_heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads.back().starts_with(
        "GET /new.json?target=linux&arch=x86_64&current_version=1.2.3 HTTP/1.1"));

    for (const char* path : {"/old.json", "/same.json", "/none.json"}) {
        auto none = check(server.url(path));
        ASSERT_TRUE(none) << path << ": " << none.error().message;
        EXPECT_FALSE(*none) << path;
    }
    auto insecure = check("http://127.0.0.1:" + std::to_string(server.port) + "/new.json");
    ASSERT_FALSE(insecure);
    EXPECT_NE(insecure.error().message.find("insecure"), std::string::npos);
}

// The 300000-byte package arrives in several chunks whose sizes the second callback sums; the
// first callback gets the announced length. The tampered copy differs only in its last byte, and
// the signature check refuses it.
TEST_F(Updater, OnlyASignedPackageReplacesTheProgram) {
    FixtureServer server(cert, key);
    const std::string good(300000, 'N');
    auto [body, sig] = package("p.bin", good);
    write_file(dir.path / "tampered.bin", good.substr(0, good.size() - 1) + "X");
    server.set_routes({{"/p.bin", {{"body_file", (dir.path / "p.bin").string()}}},
                       {"/t.bin", {{"body_file", (dir.path / "tampered.bin").string()}}}});
    fs::path program = dir.path / "app" / "prog";
    fs::create_directories(program.parent_path());
    write_file(program, "old program");

    host::UpdateInfo info;
    info.version = "1.2.4";
    info.signature = sig;
    info.url = server.url("/t.bin");
    auto bad = tavori::test::run_awaitable(host::download_update(info, settings, {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the package's signature is not valid");
    // A plain-http URL for the same good package is refused as well, so a valid signature does not
    // excuse the transport.
    info.url = "http://127.0.0.1:" + std::to_string(server.port) + "/p.bin";
    EXPECT_FALSE(tavori::test::run_awaitable(host::download_update(info, settings, {})));

    info.url = server.url("/p.bin");
    std::optional<uint64_t> length;
    size_t received = 0;
    host::DownloadProgress progress{[&](std::optional<uint64_t> n) { length = n; },
                                    [&](size_t n) { received += n; }};
    auto pkg = tavori::test::run_awaitable(host::download_update(info, settings, progress));
    ASSERT_TRUE(pkg) << pkg.error().message;
    EXPECT_EQ(length, good.size());
    EXPECT_EQ(received, good.size());
    EXPECT_EQ(read_file(program), "old program");  // a download alone changes nothing

    // Installing replaces the program's contents, sets mode 0755 and leaves one entry in its
    // directory, so no temporary file stays beside it.
    ASSERT_TRUE(host::install_update(*pkg, program));
    EXPECT_EQ(read_file(program), good);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
}

// A download that starts over HTTPS and is redirected to plain http fails before the plain server
// sees any request, while a relative redirect that stays on HTTPS is followed and yields the
// signed body.
TEST_F(Updater, EveryHopOfADownloadIsHttps) {
    FixtureServer secure(cert, key);
    FixtureServer plain;
    auto [body, sig] = package("p.bin", "the new program");
    plain.set_routes({{"/p.bin",
                       {{"status", "HTTP/1.1 302 Found"},
                        {"headers", tavori::test::fields({{"Location", secure.url("/p.bin")}})}}}});
    // Builds a route that answers 302 with the given Location.
    auto moved = [](const std::string& to) {
        return Json{{"status", "HTTP/1.1 302 Found"},
                    {"headers", tavori::test::fields({{"Location", to}})}};
    };
    secure.set_routes({{"/p.bin", {{"body_file", (dir.path / "p.bin").string()}}},
                       {"/via-http", moved(plain.url("/p.bin"))},
                       {"/via-https", moved("/p.bin")}});
    host::UpdateInfo info;
    info.version = "1.2.4";
    info.signature = sig;
    info.url = secure.url("/via-http");  // https -> http -> https
    auto refused = tavori::test::run_awaitable(host::download_update(info, settings, {}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("cannot download the update: "))
        << refused.error().message;
    EXPECT_TRUE(plain.request_heads().empty()) << "the plain-http hop was never asked";
    info.url = secure.url("/via-https");
    auto pkg = tavori::test::run_awaitable(host::download_update(info, settings, {}));
    ASSERT_TRUE(pkg) << pkg.error().message;
    EXPECT_EQ(std::string(pkg->begin(), pkg->end()), body);
}

}  // namespace

namespace {

// A million nested arrays is deeper than the manifest parser accepts, so the check fails with a
// "not JSON" error instead of offering version 9.0.0.
TEST_F(Updater, AManifestNestedTooDeepIsNoManifest) {
    FixtureServer server(cert, key);
    // A newer version whose manifest carries a value a million arrays deep.
    std::string deep = "{\"version\":\"9.0.0\",\"url\":\"" + server.url("/p.bin") +
                       "\",\"signature\":\"\",\"x\":" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "}";
    server.set_routes({{"/deep.json", {{"body", deep}}}});
    host::UpdaterSettings s = settings;
    s.endpoints = {server.url("/deep.json")};
    auto r = tavori::test::run_awaitable(host::check_for_update(s));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not JSON"), std::string::npos) << r.error().message;
}

}  // namespace
