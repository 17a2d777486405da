/*
 * Checks the filesystem, URL and shell scope checkers against the application's own entries, plus
 * the link schemes the open command accepts. Each test builds ScopeLists by hand as JSON objects
 * keyed by "path", "url" or "name". It hands them to the host's scope functions and walks a table
 * of inputs with the expected verdict. The path test runs against a real scratch tree with
 * symlinks, so resolution and following are exercised, not only string matching. Deny entries come
 * last in each test and are shown to override a matching allow entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/plugins/fs/fs_scope.h"
#include "host/plugins/http/url_scope.h"
#include "host/plugins/shell/shell_scope.h"

namespace {

namespace fs = std::filesystem;
using host::Json;

// Scratch directory that lives as long as the test; the root is made canonical so the folders
// handed to the scope and the targets of the symlinks made below share one spelling.
struct Tree {
    fs::path root;
    Tree() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/tavori-scope-XXXXXX";
        root = fs::canonical(mkdtemp(tmpl));
    }
    // std::filesystem::remove_all removes symlinks themselves and does not follow them, so the
    // links into etc and docs cannot take anything outside the tree with them.
    ~Tree() { fs::remove_all(root); }
};

// Wraps each pattern as {"path": pattern}; the deny list defaults to empty.
host::ScopeLists lists(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
    host::ScopeLists s;
    for (auto& a : allow) s.allow.push_back(Json{{"path", a}});
    for (auto& d : deny) s.deny.push_back(Json{{"path", d}});
    return s;
}

const std::vector<std::string> APP_FS = {"$APPLOCALDATA",
                                         "$APPLOCALDATA/**",
                                         "$APPLOCALDATA",
                                         "$APPLOCALDATA/*",
                                         "$APPDATA/Data/*",
                                         "$APPDATA/Cache/*",
                                         "$APPLOCALDATA",
                                         "$APPLOCALDATA/**",
                                         "$DOCUMENT",
                                         "$DOCUMENT/**",
                                         "$DOCUMENT",
                                         "$DOCUMENT/*",
                                         "$DOCUMENT/Tavtools/*",
                                         "$DOCUMENT/Tavtools/*",
                                         "$DOCUMENT",
                                         "$DOCUMENT/**"};

TEST(FsScope, TheApplicationsScope) {
    Tree t;
    // Folders apart, as where the data and local data folders differ.
    fs::create_directories(t.root / "docs/Tavtools/Data/txt");
    fs::create_directories(t.root / "roaming/Data/sub");
    fs::create_directories(t.root / "local");
    fs::create_directories(t.root / "etc");
    std::ofstream(t.root / "etc/passwd") << "x";
    // A link inside docs that leads out to etc; following it must be judged by where it lands.
    fs::create_symlink(t.root / "etc", t.root / "docs/escape");
    fs::create_symlink(t.root / "etc/passwd", t.root / "docs/passwd-link");
    // The reverse: a link in etc, outside every folder, that lands inside docs.
    fs::create_symlink(t.root / "docs/Tavtools", t.root / "etc/inward");
    // Only the three variables used by APP_FS resolve; any other name fails.
    auto resolve = [&](std::string_view v) -> tavori::Result<fs::path> {
        if (v == "$DOCUMENT") return t.root / "docs";
        if (v == "$APPDATA") return t.root / "roaming";
        if (v == "$APPLOCALDATA") return t.root / "local";
        return tavori::fail("unknown");
    };
    auto scope = host::make_fs_scope(lists(APP_FS), resolve);
    // follow tells scoped_path whether a final symlink is resolved before the check. The two
    // docs/passwd-link cases show the difference: followed it lands in etc and is refused,
    // unfollowed the link itself sits in docs and is admitted.
    struct Case {
        std::string path;
        bool follow;
        bool admitted;
    } cases[] = {
        {"docs", true, true},
        {"docs/", true, true},
        {"docs/a.txt", true, true},
        {"docs/Tavtools/Data/txt/lines.txt", true, true},
        {"docs/new/deeper/file", true, true},
        {"roaming/Data/x", true, true},
        {"roaming/Data/sub/x", true, false},
        {"roaming/Data", true, false},
        {"roaming/Cache/y", true, true},
        {"roaming/other", true, false},
        {"local/any/depth/z", true, true},
        {"etc/passwd", true, false},
        {"docs/../etc/passwd", true, false},
        {"docs/Tavtools/../../etc/passwd", true, false},
        {"docs/./a/../b", true, true},
        {"docs/escape/passwd", true, false},  // a link inside pointing out is outside
        {"docs/passwd-link", true, false},
        {"docs/passwd-link", false, true},              // the link itself (lstat, remove) is inside
        {"etc/inward/Data/txt/lines.txt", true, true},  // a link from outside into the scope
        {"docs/.ssh/id", true, false},                  // globs never match a leading dot
        {"docs/.hidden", true, false},
        {"docs/a/.git/config", true, false},
        {"docs/a.key", true, true},
        {"docsx/a", true, false},
    };
    for (const auto& c : cases) {
        auto r = host::scoped_path(scope, t.root / c.path, c.follow);
        EXPECT_EQ(r.has_value(), c.admitted) << c.path << (c.follow ? "" : " (no follow)");
        if (!r) {
            // The refusal message names the path as it was passed in, before any ".." or link
            // resolution.
            EXPECT_EQ(r.error().message, "forbidden path: " + (t.root / c.path).string());
        }
    }
    // A relative path is refused even though its spelling would match a pattern.
    EXPECT_FALSE(host::scoped_path(scope, "docs/a.txt", true).has_value());  // not absolute
    // A deny entry wins over allow.
    auto denied = host::make_fs_scope(lists({"$DOCUMENT/**"}, {"$DOCUMENT/secret/*"}), resolve);
    EXPECT_TRUE(host::scoped_path(denied, t.root / "docs/a", true).has_value());
    EXPECT_FALSE(host::scoped_path(denied, t.root / "docs/secret/a", true).has_value());
}

// Same shape as lists, keyed by "url", with no default for deny.
host::ScopeLists url_lists(std::vector<std::string> allow, std::vector<std::string> deny) {
    host::ScopeLists s;
    for (auto& a : allow) s.allow.push_back(Json{{"url", a}});
    for (auto& d : deny) s.deny.push_back(Json{{"url", d}});
    return s;
}

TEST(UrlScope, TheApplicationsPatterns) {
    // The cases show the pattern rules. "*." needs at least one label in front, so the bare domain
    // is refused and "a.b." is admitted. A host without "*" must match exactly. A pattern with no
    // port or path admits any path on the default port only: 443 is admitted, 8443 refused.
    auto scope = url_lists({"https://*.quelt.com", "https://*.tavtools.com",
                            "https://*.tencentcloudapi.com", "https://api.ipify.org"},
                           {"https://private.quelt.com"});
    struct Case {
        const char* url;
        bool admitted;
    } cases[] = {
        {"https://www.quelt.com/api/x?y=1", true},
        {"https://a.b.tavtools.com/", true},
        {"https://tts.tencentcloudapi.com", true},
        {"https://api.ipify.org/?format=json", true},
        {"https://WWW.Quelt.COM/path", true},
        {"https://www.quelt.com:443/", true},
        {"http://www.quelt.com/", false},         // plain http
        {"https://private.quelt.com/x", false},   // denied although *.quelt.com covers it
        {"https://PRIVATE.quelt.com./x", false},  // the same host spelled otherwise
        {"https://private.quelt.com:443/", false},
        {"https://quelt.com/", false},           // the bare domain
        {"https://www.quelt.com:8443/", false},  // another port
        {"https://evilquelt.com/", false},
        {"https://www.quelt.com.evil.net/", false},
        {"https://www.quelt.com@evil.net/", false},
        {"https://evil.net/?u=https://www.quelt.com", false},
        {"https://evil.net#.quelt.com", false},
        {"https://api.ipify.org.evil.net/", false},
        {"https://x.api.ipify.org/", false},
        {"https://\xef\xbd\x90rivate.quelt.com/", false},  // full-width p: no host beyond ASCII
        {"ftp://www.quelt.com/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    // Normalizing first is what lets the deny entry catch a mixed-case host or one with a trailing
    // dot, as in the PRIVATE...com. case.
    for (const auto& c : cases) {
        auto n = host::normalize_url(c.url);
        // The && short-circuits, so input that fails to normalize, such as "not a url", counts as
        // refused without dereferencing an empty result.
        EXPECT_EQ(n && host::url_scope_admits(scope, *n), c.admitted) << c.url;
    }
}

TEST(UrlScope, PathsPortsAndRedirectTargets) {
    auto n = host::normalize_url("http://127.0.0.1:8080/a/b");
    ASSERT_TRUE(n);
    EXPECT_TRUE(host::url_pattern_matches("http://127.0.0.1:8080", *n));
    EXPECT_TRUE(host::url_pattern_matches("http://127.0.0.1:8080/a/*", *n));
    EXPECT_FALSE(host::url_pattern_matches("http://127.0.0.1:8080/c/*", *n));
    // Without a port the pattern does not match a URL on 8080.
    EXPECT_FALSE(host::url_pattern_matches("http://127.0.0.1", *n));
    // resolve_location follows the usual reference rules. An absolute path replaces the whole
    // path, and a relative one replaces the last segment, so y becomes z and the query is kept. An
    // absolute URL is returned as is, even with another scheme and host, so the result still has
    // to pass the URL scope on its own.
    EXPECT_EQ(host::resolve_location("https://a.quelt.com/x/y", "/z").value(),
              "https://a.quelt.com/z");
    EXPECT_EQ(host::resolve_location("https://a.quelt.com/x/y", "z?q=1").value(),
              "https://a.quelt.com/x/z?q=1");
    EXPECT_EQ(host::resolve_location("https://a.quelt.com/x", "http://evil.net/").value(),
              "http://evil.net/");
}

// Each entry gives a name, a program and an argument list. A string argument must match literally,
// and an object's validator is a regular expression that must match the whole argument.
host::ScopeLists shell_scope() {
    host::ScopeLists s;
    s.allow.push_back(Json::parse(
        R"({"name": "run-git-config", "cmd": "git", "args": ["config", {"validator": "\\S+"}]})"));
    s.allow.push_back(Json::parse(
        R"({"name": "exec-explorer", "cmd": "explorer", "args": [{"validator": "[\\s\\S]+"}]})"));
    return s;
}

TEST(ShellScope, ProgramsAndTheirArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool admitted;
    } cases[] = {
        {"run-git-config", {"config", "user.name"}, true},
        {"run-git-config", {"config", "user name"}, false},
        {"run-git-config", {"config", "user.name\n"}, false},  // anchored at the end too
        {"run-git-config", {"config", ""}, false},
        {"run-git-config", {"configx", "user.name"}, false},
        {"run-git-config", {"config"}, false},
        {"run-git-config", {"config", "a", "b"}, false},
        {"run-git-config", {"--exec-path=/tmp", "user.name"}, false},
        // Options would name files to read or dump every setting: none at a pattern's place.
        {"run-git-config", {"config", "-lf/home/me/.pypirc"}, false},
        {"run-git-config", {"config", "--list"}, false},
        {"run-git-config", {"config", "-l"}, false},
        {"run-git-config", {"config", "--global"}, false},
        {"run-git-config", {"config", "--file=/home/me/repo/.git/config"}, false},
        {"run-git-config", {"config", "-"}, false},
        {"run-git-config", {"config", "user.name-x"}, true},
        {"exec-explorer", {"--help"}, false},
        {"exec-explorer", {"C:\\Users\\me"}, true},
        {"exec-explorer", {"two\nlines and blanks"}, true},
        {"exec-explorer", {""}, false},
        {"exec-explorer", {}, false},
        {"git", {"config", "user.name"}, false},  // named by the entry's name, not its program
        {"rm", {"-rf", "/"}, false},
    };
    // The cases show that argument counts must match exactly, since one too few or one too many is
    // refused. A leading '-' is refused at a validator's place even when the regex would match, so
    // "-l" fails \S+ while "user.name-x" passes.
    for (const auto& c : cases) {
        auto r = host::resolve_program(shell_scope(), c.name, c.args);
        // The message shows only the last argument, enough to tell the cases apart.
        EXPECT_EQ(r.has_value(), c.admitted)
            << c.name << " " << (c.args.empty() ? "" : c.args.back());
        if (r) {
            // An admitted call passes its arguments on unchanged.
            EXPECT_EQ(r->argv, c.args);
        }
    }
    // The resolved program is not always the entry's cmd: the explorer entry runs xdg-open, while
    // the git entry keeps git.
    EXPECT_EQ(host::resolve_program(shell_scope(), "exec-explorer", {"x"})->program, "xdg-open");
    EXPECT_EQ(host::resolve_program(shell_scope(), "run-git-config", {"config", "a"})->program,
              "git");
    auto denied = shell_scope();
    // A deny entry naming only the entry refuses it even with valid arguments.
    denied.deny.push_back(Json{{"name", "run-git-config"}});
    EXPECT_FALSE(host::resolve_program(denied, "run-git-config", {"config", "a"}).has_value());
}

TEST(ShellScope, OpenTakesOnlyWebMailAndPhoneLinks) {
    // Accepted are http and https with a host, in either case, plus mailto and tel. Refused are
    // other schemes, bare paths, an option-like "-e", the empty string, "https:" without a host,
    // "http:/x" with one slash, and a target with an embedded newline.
    for (const char* ok : {"https://www.quelt.com/", "http://example.org/a?b", "HTTPS://X.ORG",
                           "mailto:a@b.org", "tel:+49123"})
        EXPECT_TRUE(host::open_target_allowed(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "smb://server/share", "/usr/bin/xterm",
                           "C:\\Windows", "javascript:x", "-e", "https:", "http:/x", "",
                           "ftp://x.org", "https://x.org/\nfile:///etc", "data:text/html,x"})
        EXPECT_FALSE(host::open_target_allowed(no)) << no;
}

}  // namespace
