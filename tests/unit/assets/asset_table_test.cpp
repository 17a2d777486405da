// The asset table and the answers to web-view requests, over a fixture table
// packed from tests/unit/assets/fixture and over the real embedded table.
#include "assets/asset_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "assets/detail/asset_index.h"

namespace tavori {
// The table packed from the fixture folder, used by most tests below in place of embedded_assets.
const AssetTable& fixture_assets();
}

namespace {

using tavori::AssetTable;
using ::testing::HasSubstr;

// Serves as the prefix of every request URI and as the origin passed to serve_asset. The
// Access-Control-Allow-Origin header must echo it back.
constexpr std::string_view kOrigin = "tavori://localhost";

std::string fixture_file(const std::string& rel) {
    // Reads raw bytes below FIXTURE_DIR. A missing file records a test failure and yields an empty
    // string.
    std::ifstream in(std::filesystem::path(FIXTURE_DIR) / rel, std::ios::binary);
    EXPECT_TRUE(in) << rel;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string header(const tavori::AssetResponse& r, std::string_view name) {
    // The name is matched exactly, letter case included. "<absent>" keeps a missing header apart
    // from one whose value is empty.
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<absent>";
}

struct Served {
    tavori::AssetResponse response;
    std::vector<std::string> log;
};

Served serve(const AssetTable& table, std::string_view uri) {
    Served s;
    // The sink captures s by reference, so it must be removed before s is returned. Afterwards,
    // later calls log nowhere.
    tavori::set_asset_log_sink([&](std::string_view r) { s.log.emplace_back(r); });
    s.response = tavori::serve_asset(table, uri, kOrigin);
    tavori::set_asset_log_sink(nullptr);
    return s;
}

TEST(AssetKey, NormalisesSegmentsButNeverResolvesDotDot) {
    // Backslashes become slashes, empty and "." segments drop out and a trailing slash goes. ".."
    // stays as a segment, so "a/../b" keeps its two outer names around it instead of becoming
    // "/b". Letter case is kept.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/"},           {"/", "/"},
        {".", "/"},          {"a/b", "/a/b"},
        {"/a//b/", "/a/b"},  {"a\\b\\c", "/a/b/c"},
        {"./a/./b", "/a/b"}, {"a/../b", "/a/../b"},
        {"..", "/.."},       {"A/B.HTML", "/A/B.HTML"},
    };
    for (auto [in, key] : cases) EXPECT_EQ(tavori::asset_key(in), key) << in;
}

TEST(AssetContentType, SvgThenSignaturesThenHtmlPatternsThenExtension) {
    using namespace std::string_literals;
    const std::string png = fixture_file("static/png/arrow-x.png");
    const std::string ttf = fixture_file("static/ttf/E1234-Regular-x.ttf");
    const std::string ico = fixture_file("favicon.ico");
    // The checks run in this order. An .svg name wins even over HTML bytes. Byte signatures come
    // next, so PNG bytes named a.js are image/png. HTML patterns follow: leading whitespace is
    // skipped, letter case is ignored, and the tag needs a terminating byte such as space or ">".
    // The extension comes last, matched case-sensitively. An unknown extension or none gives
    // text/html.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"<html>", "a.svg", "image/svg+xml"},
        {png, "a.js", "image/png"},
        {ttf, "font.bin", "application/font-sfnt"},
        {ico, "favicon", "image/vnd.microsoft.icon"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "a.bin", "audio/x-wav"},
        {"%PDF-1.7", "a.txt", "application/pdf"},
        {" \t\r\n\f<!doctype html>", "a.js", "text/html"},
        {"<HtMl lang=en>", "a.css", "text/html"},
        {"<b>bold", "a.txt", "text/html"},
        {"<!-- x -->", "a.json", "text/html"},
        {"<br/>", "a.txt", "text/plain"},  // "/" does not end a tag name
        {"<bx>", "a.css", "text/css"},     // nor does a further letter
        {"<p", "a.css", "text/css"},       // a pattern needs its terminating byte
        {"body{}", "a.css", "text/css"},
        {"x", "a.less", "text/css"},
        {"x", "a.sass", "text/css"},
        {"x", "a.styl", "text/css"},
        {"x", "a.csv", "text/csv"},
        {"x", "a.html", "text/html"},
        {"x", "a.ico", "image/vnd.microsoft.icon"},
        {"x", "a.js", "text/javascript"},
        {"x", "a.mjs", "text/javascript"},
        {"x", "a.json", "application/json"},
        {"x", "a.jsonld", "application/ld+json"},
        {"x", "a.mp4", "video/mp4"},
        {"x", "a.bin", "application/octet-stream"},
        {"x", "a.rtf", "application/rtf"},
        {"x", "a.txt", "text/plain"},
        {"x", "a.JS", "text/html"},  // letter case counts
        {"x", "a.woff2", "text/html"},
        {"x", "no-extension", "text/html"},
        {"", "effects/XiaYu", "text/html"},
    };
    for (const auto& [bytes, path, type] : cases)
        EXPECT_EQ(tavori::asset_content_type(bytes, path), type)
            << path << " " << bytes.substr(0, 12);
}

// Lookups are exact. The key needs its leading slash, a longer key does not match by prefix,
// letter case counts, and "/" and "" find nothing. Comparing the entry count with the number of
// files shows the table holds nothing beyond the fixture folder.
TEST(FindAsset, EveryFixtureFileByItsExactKeyAndNothingElse) {
    const AssetTable& t = tavori::fixture_assets();
    const std::filesystem::path root(FIXTURE_DIR);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string rel = e.path().lexically_relative(root).generic_string();
        auto bytes = tavori::find_asset(t, "/" + rel);
        ASSERT_TRUE(bytes) << rel;
        EXPECT_EQ(*bytes, fixture_file(rel)) << rel;
        EXPECT_FALSE(tavori::find_asset(t, rel)) << "without the leading slash: " << rel;
        EXPECT_FALSE(tavori::find_asset(t, "/" + rel + "x")) << rel;
    }
    EXPECT_EQ(t.entries.size(), files);
    EXPECT_FALSE(tavori::find_asset(t, "/INDEX.HTML"));
    EXPECT_FALSE(tavori::find_asset(t, "/"));
    EXPECT_FALSE(tavori::find_asset(t, ""));
}

TEST(FindAsset, IdenticalFilesShareOneStream) {
    const AssetTable& t = tavori::fixture_assets();
    std::string_view a, b;
    // The two style sheets have equal bytes. Equal data pointers show the packer stored one
    // compressed stream for both.
    for (const auto& e : t.entries) {
        if (e.path == "/effects/XiaYu/style.css") a = e.data;
        if (e.path == "/effects/LiuXingYu/style.css") b = e.data;
    }
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.data(), b.data());
}

TEST(FindAsset, ABrokenOrTruncatedStreamCountsAsAbsent) {
    const AssetTable& fx = tavori::fixture_assets();
    std::vector<tavori::AssetEntry> entries;
    std::vector<std::string> paths;
    std::string_view index_stream;
    for (const auto& e : fx.entries)
        if (e.path == "/index.html") index_stream = e.data;
    ASSERT_FALSE(index_stream.empty());
    const std::string garbage = "\xff\xff\xff\xff not brotli";
    const auto size = fixture_file("index.html").size();
    // The third field is the decoded size. Cutting the compressed stream in half leaves a stream
    // that cannot decode to the full page.
    entries.push_back({"/index.html", index_stream.substr(0, index_stream.size() / 2), size});
    entries.push_back({"/bad.js", garbage, 10});
    entries.push_back({"/long.html", index_stream, size - 1});  // decodes to more than stated
    for (const auto& e : entries) paths.emplace_back(e.path);
    // The hash index is built over the same paths in entry order, so each slot resolves to the
    // matching hand-made entry.
    auto index = tavori::detail::build_asset_index(paths);
    ASSERT_TRUE(index);
    const AssetTable t{entries, {}, {}, {index->displacements, index->slots}};
    for (const auto& e : entries) EXPECT_FALSE(tavori::find_asset(t, e.path)) << e.path;

    // Nothing decodes, not even the entry page: a plain refusal.
    Served s = serve(t, "tavori://localhost/bad.js");
    EXPECT_EQ(s.response.status, 404);
    // The request makes three fallback records, as a missing path does in the tests below. The
    // last try is the entry page, which is broken too, so the answer is 404 instead of the page.
    EXPECT_EQ(s.log.size(), 3u);
}

TEST(AssetIndex, ExactLookupOverManyPathsAndRepeatsRefused) {
    // A fixed seed keeps the 10000 distinct paths the same on every run.
    std::mt19937 rng(7);
    std::vector<std::string> paths;
    std::set<std::string> seen;
    while (paths.size() < 10000) {
        std::string p = "/static/chunk/" + std::to_string(rng()) + ".js";
        if (seen.insert(p).second) paths.push_back(p);
    }
    auto index = tavori::detail::build_asset_index(paths);
    ASSERT_TRUE(index);
    std::vector<tavori::AssetEntry> entries;
    // Only the lookup is tested, so the entries carry no data and a size of zero.
    for (const auto& p : paths) entries.push_back({p, {}, 0});
    const AssetTable t{entries, {}, {}, {index->displacements, index->slots}};
    for (std::size_t i = 0; i < paths.size(); ++i)
        ASSERT_EQ(tavori::detail::lookup_asset(t, paths[i]), i);
    EXPECT_EQ(tavori::detail::lookup_asset(t, "/static/chunk/none.js"), tavori::detail::kNoEntry);
    EXPECT_EQ(tavori::detail::lookup_asset(t, ""), tavori::detail::kNoEntry);

    auto again = tavori::detail::build_asset_index(paths);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slots, index->slots) << "the index is deterministic";

    // A repeated path makes the build fail, while an empty path list still builds.
    paths.push_back(paths.front());
    EXPECT_FALSE(tavori::detail::build_asset_index(paths));
    EXPECT_TRUE(tavori::detail::build_asset_index({}));
}

struct RequestCase {
    std::string uri;
    std::string file;  // fixture file whose bytes are answered
    std::string type;
    // Counts the records sent to the log sink during one request.
    std::size_t tries;  // debug records: fallbacks taken
};

// The scheme and host match without regard to letter case. A query or fragment is dropped
// whichever comes first. %2F and %5C decode to separators. A directory name costs two fallbacks
// (name.html, then name/index.html), and a bare page name costs one. A path that misses, including
// any with "..", costs three and gets the entry page with status 200. %FF decodes to U+FFFD.
// Another origin gets the entry page with no fallback records at all.
TEST(ServeAsset, RequestEdgeCases) {
    const std::string js = "static/entry/index-Fx7a.js";
    const RequestCase cases[] = {
        {"tavori://localhost", "index.html", "text/html", 0},
        {"tavori://localhost/", "index.html", "text/html", 0},
        {"TAVORI://LOCALHOST/index.html", "index.html", "text/html", 0},
        {"tavori://localhost/effects/XiaYu", "effects/XiaYu/index.html", "text/html", 2},
        {"tavori://localhost/effects/XiaYu/", "effects/XiaYu/index.html", "text/html", 2},
        {"tavori://localhost/about", "about.html", "text/html", 1},
        {"tavori://localhost/" + js + "?v=2#top", js, "text/javascript", 0},
        {"tavori://localhost/" + js + "#top?v=2", js, "text/javascript", 0},
        {"tavori://localhost/" + js + "/", js, "text/javascript", 0},
        {"tavori://localhost/static%2Fentry%2Findex-Fx7a.js", js, "text/javascript", 0},
        {"tavori://localhost//static//entry/index-Fx7a.js", js, "text/javascript", 0},
        {"tavori://localhost/static\\entry\\index-Fx7a.js", js, "text/javascript", 0},
        {"tavori://localhost/static%5Centry%5Cindex-Fx7a.js", js, "text/javascript", 0},
        {"tavori://localhost/./static/./entry/index-Fx7a.js", js, "text/javascript", 0},
        {"tavori://localhost/INDEX.HTML", "index.html", "text/html", 3},
        {"tavori://localhost/no/such/file.js", "index.html", "text/html", 3},
        {"tavori://localhost/static/%2E%2E/index.html", "index.html", "text/html", 3},
        {"tavori://localhost/static/entry/../../index.html", "index.html", "text/html", 3},
        {"tavori://localhost/static/ttf/E1234-Regular-x.ttf", "static/ttf/E1234-Regular-x.ttf",
         "application/font-sfnt", 0},
        {"tavori://localhost/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon", 0},
        {"tavori://localhost/static/png/arrow-x.png", "static/png/arrow-x.png", "image/png", 0},
        {"tavori://localhost/image.svg", "image.svg", "image/svg+xml", 0},
        {"tavori://localhost/data.json", "data.json", "application/json", 0},
        {"tavori://localhost/effects/XiaYu/style.css", "effects/XiaYu/style.css", "text/css", 0},
        {"tavori://localhost/empty.txt", "empty.txt", "text/plain", 0},
        {"tavori://localhost/docs/with%20space/%E5%90%8D%E5%AD%97.txt", "docs/with space/名字.txt",
         "text/plain", 0},
        {"tavori://localhost/bad-%FF.txt", "bad-\xEF\xBF\xBD.txt", "text/plain", 0},
        // Another origin names nothing here.
        {"https://example.com/" + js, "index.html", "text/html", 0},
        {"tavori://localhostx/" + js, "index.html", "text/html", 0},
        {"", "index.html", "text/html", 0},
    };
    const AssetTable& t = tavori::fixture_assets();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        Served s = serve(t, c.uri);
        EXPECT_EQ(s.response.status, 200);
        EXPECT_EQ(s.response.body, fixture_file(c.file));
        EXPECT_EQ(s.response.content_type, c.type);
        EXPECT_EQ(header(s.response, "Content-Type"), c.type);
        // The header echoes kOrigin for every case, the fallbacks included.
        EXPECT_EQ(header(s.response, "Access-Control-Allow-Origin"), kOrigin);
        EXPECT_EQ(s.log.size(), c.tries);
    }
}

TEST(ServeAsset, EachFallbackIsAnnouncedWithThePathAndTheNextTry) {
    // Each record quotes the path tried and the next one. INDEX.HTML goes to INDEX.HTML.html, then
    // to INDEX.HTML/index.html, then to index.html.
    Served s = serve(tavori::fixture_assets(), "tavori://localhost/INDEX.HTML");
    ASSERT_EQ(s.log.size(), 3u);
    EXPECT_THAT(s.log[0], HasSubstr("\"INDEX.HTML\""));
    EXPECT_THAT(s.log[0], HasSubstr("\"INDEX.HTML.html\""));
    EXPECT_THAT(s.log[1], HasSubstr("\"INDEX.HTML/index.html\""));
    EXPECT_THAT(s.log[2], HasSubstr("\"index.html\""));

    // Without a sink the records go nowhere.
    auto r = tavori::serve_asset(tavori::fixture_assets(), "tavori://localhost/x", kOrigin);
    // /x is not in the table, so it falls back to the entry page and still answers 200.
    EXPECT_EQ(r.status, 200);
}

TEST(ServeAsset, OriginOfTheAnswerIsTheGivenOne) {
    // The request's origin matches the one given, so the file is found as usual. The trailing
    // slash of the given origin is not in the header.
    auto r = tavori::serve_asset(tavori::fixture_assets(), "http://127.0.0.1:5000/data.json",
                                 "http://127.0.0.1:5000/");
    EXPECT_EQ(r.body, fixture_file("data.json"));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:5000");
}

// ---- the real table, built from dist ----

std::string script_hash(const std::string& bytes) {
    // SHA-256 gives 32 bytes. Their base64 form is 44 characters, and EVP_EncodeBlock writes a NUL
    // after them, hence the room for 45 before trimming to the returned length. Quoted with its
    // 'sha256- prefix, each hash is 1 + 7 + 44 + 1 = 53 characters, as checked below.
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string b64(45, '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, n));
    return "'sha256-" + b64 + "'";
}

std::string expected_type(std::string_view path) {
    // Types the real table must give by extension. Other paths return an empty string and are not
    // checked.
    const std::pair<std::string_view, std::string_view> by_ext[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".ttf", "application/font-sfnt"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
    };
    for (auto [ext, type] : by_ext)
        if (path.ends_with(ext)) return std::string(type);
    return {};
}

TEST(EmbeddedAssets, EveryEntryIsFoundDecodesAndHasItsType) {
    const AssetTable& t = tavori::embedded_assets();
    ASSERT_FALSE(t.entries.empty());
    // Multisets keep repeats, so two scripts with equal bytes must appear twice in script_hashes.
    std::multiset<std::string> hashes(t.script_hashes.begin(), t.script_hashes.end());
    std::multiset<std::string> expected_hashes;
    for (const auto& e : t.entries) {
        SCOPED_TRACE(std::string(e.path));
        ASSERT_TRUE(e.path.starts_with("/"));
        auto bytes = tavori::find_asset(t, e.path);
        ASSERT_TRUE(bytes);
        // The decoded length must equal the size stored for the entry.
        EXPECT_EQ(bytes->size(), e.size);
        // Serving through the full URI must answer the same bytes that find_asset decodes.
        auto r = tavori::serve_asset(t, std::string(kOrigin) + std::string(e.path), kOrigin);
        EXPECT_EQ(r.body, *bytes);
        if (auto type = expected_type(e.path); !type.empty()) {
            EXPECT_EQ(r.content_type, type);
        }
        if (e.path.ends_with(".js")) expected_hashes.insert(script_hash(*bytes));
    }
    EXPECT_EQ(hashes, expected_hashes);
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(t.page_hashes.empty());
}

// The entry page is one line, apart from one optional trailing newline. It carries the fixed head
// and loading markup, and its hashed script, preload and style sheet names match the patterns
// below.
TEST(EmbeddedAssets, EntryPageHasTheExpectedForm) {
    const AssetTable& t = tavori::embedded_assets();
    auto page = tavori::find_asset(t, "/index.html");
    ASSERT_TRUE(page);
    std::string html = *page;
    if (html.ends_with("\n")) html.pop_back();
    EXPECT_EQ(html.find('\n'), std::string::npos) << "one line";
    EXPECT_TRUE(
        html.starts_with("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">"));
    EXPECT_THAT(
        html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"));
    EXPECT_THAT(html, HasSubstr("<title>Tavori</title>"));
    EXPECT_THAT(html, HasSubstr("<div id=\"app\"><div class=\"loadingDom\">加载中…</div></div>"));
    EXPECT_TRUE(std::regex_search(
        html,
        std::regex(R"(<script type="module" crossorigin src="/static/entry/index-[\w-]+\.js">)")));
    EXPECT_TRUE(std::regex_search(
        html,
        std::regex(
            R"(<link rel="modulepreload" crossorigin href="/static/chunk/__vendor-[\w-]+\.js">)")));
    EXPECT_TRUE(std::regex_search(
        html,
        std::regex(R"(<link rel="stylesheet" crossorigin href="/static/css/index-[\w-]+\.css">)")));
    // Everything the page names is in the table.
    std::regex ref(R"((?:src|href)="(/[^"]+)\")");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref);
         it != std::sregex_iterator(); ++it)
        EXPECT_TRUE(tavori::find_asset(t, (*it)[1].str())) << (*it)[1].str();
    // These files are not named by the page, so they are checked by name.
    for (std::string_view p : {"/favicon.ico", "/images/avatar/bot.png", "/images/avatar/self.png"})
        EXPECT_TRUE(tavori::find_asset(t, p)) << p;
}

}  // namespace
