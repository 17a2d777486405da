// The facilities' commands called as the bridge calls them, without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "fixture_server.h"
#include "host/detail/state.h"
#include "host/plugins/app/app.h"
#include "host/plugins/fs/fs.h"
#include "host/plugins/http/http.h"
#include "host/plugins/path/path.h"
#include "host/plugins/resources/resources.h"
#include "host/plugins/shell/shell.h"
#include "host/resources.h"
#include "run_awaitable.h"

namespace {

namespace fs = std::filesystem;
using host::Json;

// Every folder of the application under one temporary tree, fixed before GLib reads it.
struct Folders {
    // Canonical temporary root holding home, data and config. The tests compare facility results
    // against paths built from it.
    fs::path root;
    Folders() {
        char tmpl[] = "/tmp/tavori-facilities-XXXXXX";
        // mkdtemp fills in the XXXXXX. canonical resolves any links in the result, so paths built
        // from root match the resolved paths the facilities return.
        root = fs::canonical(mkdtemp(tmpl));
        fs::create_directories(root / "home/Documents");
        fs::create_directories(root / "config");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    // Runs at program exit, because the only instance is a function-local static. It removes every
    // file the tests left behind.
    ~Folders() { fs::remove_all(root); }
    fs::path docs() const { return root / "home/Documents"; }
    // XDG_DATA_HOME joined with the identifier that make_app puts in the identity. The Path test
    // expects AppData to resolve exactly here.
    fs::path data() const { return root / "data/com.quelt.tavtools"; }
};
// Built once, on the first call. Every later caller shares the same tree and environment.
const Folders& folders() {
    static Folders f;
    return f;
}
// A namespace-scope initializer runs during static initialization, so the environment variables
// are set before any test body runs.
[[maybe_unused]] const Folders& early = folders();

// The state keeps a reference to itself in self. The identity's third field is the identifier that
// data() and the Path test rely on.
host::App make_app() {
    auto app = std::make_shared<host::AppState>();
    app->self = app;
    app->context.config.identity = {"Tavori", "1.2.3", "com.quelt.tavtools", "", ""};
    return app;
}

// Bundles an app state, one plugin's command table and the scope lists handed to every call. Tests
// change scopes between calls to narrow what is allowed.
struct Facility {
    host::App app = make_app();
    host::Plugin plugin;
    host::ScopeLists scopes;

    // Calls the command; its answer comes later, maybe from the main loop.
    std::future<host::Answer> start(const std::string& cmd, Json args) {
        // The promise and the flag are shared so the callback can outlive start and still run
        // later from the main loop.
        auto promise = std::make_shared<std::promise<host::Answer>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        // at throws std::out_of_range for a command name the plugin does not register.
        plugin.commands.at(cmd)(std::move(args), host::CallContext{app, "main", scopes},
                                [promise, done](host::Answer a) {
                                    // exchange returns the previous value, so only the first
                                    // answer reaches the promise. A second set_value would throw.
                                    if (!done->exchange(true)) promise->set_value(std::move(a));
                                });
        return future;
    }

    // The answer: {true, value} or {false, error value}. Facilities that answer from the main
    // loop (the shell's children) need it turning meanwhile.
    static std::pair<bool, Json> wait(std::future<host::Answer>& future) {
        // After 20 seconds the wait gives up with {false, "timeout"} instead of hanging the test
        // run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) return {false, "timeout"};
            // Drains every pending event of the default main context without blocking, then polls
            // the future again after 1 ms.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        auto a = future.get();
        // Both the value and the error arrive as JSON text and are parsed the same way, so callers
        // compare Json on either path.
        return a ? std::pair{true, Json::parse(*a)} : std::pair{false, Json::parse(a.error())};
    }

    std::pair<bool, Json> call(const std::string& cmd, Json args) {
        auto future = start(cmd, std::move(args));
        return wait(future);
    }
};

// Each pattern becomes an allow entry {"path": pattern}. The narrowing in
// RefusesPathsOutsideTheScope erases entries by position, so their order matters.
host::ScopeLists app_fs_scope() {
    host::ScopeLists s;
    for (const char* p :
         {"$APPLOCALDATA", "$APPLOCALDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/*",
          "$APPDATA/Data/*", "$APPDATA/Cache/*", "$APPLOCALDATA", "$APPLOCALDATA/**", "$DOCUMENT",
          "$DOCUMENT/**", "$DOCUMENT", "$DOCUMENT/*", "$DOCUMENT/Tavtools/*",
          "$DOCUMENT/Tavtools/*", "$DOCUMENT", "$DOCUMENT/**"})
        s.allow.push_back(Json{{"path", p}});
    return s;
}

// Each byte becomes an integer from 0 to 255. Reading through unsigned char makes "\xff" give 255,
// not -1.
Json bytes(std::string_view s) {
    Json out = Json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
}

Facility fs_facility() {
    return Facility{make_app(), host::fs_plugin(), app_fs_scope()};
}

// Options that resolve a relative path against the Document folder.
const Json IN_DOCS = {{"baseDir", "Document"}};

TEST(Fs, WritesWholeFilesAndReadsThemBack) {
    auto f = fs_facility();
    auto w = f.call("write_text_file", {{"path", "Tavtools/Data/txt/lines.txt"},
                                        {"data", "一\r\ntwo\n\nthree"},
                                        {"options", IN_DOCS}});
    // The parent folder Tavtools/Data/txt does not exist yet, so the write must fail.
    EXPECT_FALSE(w.first) << "no parent folder yet";
    ASSERT_TRUE(f.call("mkdir", {{"path", "Tavtools/Data/txt"},
                                 {"options", {{"baseDir", "Document"}, {"recursive", true}}}})
                    .first);
    w = f.call("write_text_file", {{"path", "Tavtools/Data/txt/lines.txt"},
                                   {"data", "一\r\ntwo\n\nthree"},
                                   {"options", IN_DOCS}});
    ASSERT_TRUE(w.first) << w.second;
    fs::path file = folders().docs() / "Tavtools/Data/txt/lines.txt";
    EXPECT_EQ(tavori::test::read_file(file), "一\r\ntwo\n\nthree");
    // Nothing beside it: the temporary file became the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
    EXPECT_EQ(f.call("read_text_file", {{"path", file.string()}}).second, "一\r\ntwo\n\nthree");

    // The streamed reader gives line by line, then frees itself.
    auto rid = f.call("read_text_file_lines", {{"path", file.string()}});
    ASSERT_TRUE(rid.first) << rid.second;
    std::vector<Json> lines;
    // Four lines and then the done answer take five calls. The bound of 10 only stops the loop if
    // done never comes.
    for (int i = 0; i < 10; ++i) {
        auto n = f.call("read_text_file_lines_next", {{"rid", rid.second}});
        ASSERT_TRUE(n.first) << n.second;
        if (n.second["done"] == true) break;
        lines.push_back(n.second["line"]);
    }
    EXPECT_EQ(lines, (std::vector<Json>{"一", "two", "", "three"}));
    // The reader was freed when it reported done, so its rid is no longer valid.
    EXPECT_FALSE(f.call("read_text_file_lines_next", {{"rid", rid.second}}).first);

    // Bytes travel as arrays; append adds; mode and createNew are kept.
    fs::path bin = folders().docs() / "b.bin";
    // 0600 is an octal literal: read and write for the owner only.
    ASSERT_TRUE(f.call("write_file", {{"path", bin.string()},
                                      {"data", bytes(std::string("\0\xff", 2))},
                                      {"options", {{"mode", 0600}}}})
                    .first);
    // The relative "b.bin" resolved against Document is the same file as bin, so append gives the
    // three bytes 0, 255 and 'z'.
    ASSERT_TRUE(f.call("write_file", {{"path", "b.bin"},
                                      {"data", bytes("z")},
                                      {"options", {{"baseDir", "Document"}, {"append", true}}}})
                    .first);
    EXPECT_EQ(f.call("read_file", {{"path", bin.string()}}).second,
              bytes(std::string("\0\xffz", 3)));
    struct stat st {};
    ASSERT_EQ(::stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A write without a mode replaces the content. The check below shows the old 0600 survives.
    ASSERT_TRUE(f.call("write_file", {{"path", bin.string()}, {"data", bytes("new")}}).first);
    ::stat(bin.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";
    // createNew fails because b.bin already exists.
    EXPECT_FALSE(
        f.call("write_file",
               {{"path", bin.string()}, {"data", bytes("x")}, {"options", {{"createNew", true}}}})
            .first);
    // With create false, a missing file is an error and nothing is created.
    EXPECT_FALSE(f.call("write_file", {{"path", (folders().docs() / "none").string()},
                                       {"data", bytes("x")},
                                       {"options", {{"create", false}}}})
                     .first);
    EXPECT_FALSE(fs::exists(folders().docs() / "none"));
    EXPECT_EQ(tavori::test::read_file(bin), "new");
    // 256 does not fit a byte, so the whole call is refused with an argument error.
    auto bad = f.call("write_file", {{"path", bin.string()}, {"data", Json::array({1, 256})}});
    EXPECT_EQ(bad.second,
              "invalid args `data` for command `write_file`: expected an array of bytes");
}

TEST(Fs, RefusesPathsOutsideTheScope) {
    auto f = fs_facility();
    fs::create_directories(folders().root / "outside");
    tavori::test::write_file(folders().root / "outside/secret", "s");
    fs::create_directories(folders().docs() / "d");
    std::error_code ec;
    // The link points from inside Documents to a folder outside the scope. The error code ignores
    // a failed link creation.
    fs::create_symlink(folders().root / "outside", folders().docs() / "d/link", ec);
    std::string outside = (folders().root / "outside/secret").string();
    for (const Json& path : {Json(outside), Json("/etc/passwd"),
                             Json((folders().docs() / "../../outside/secret").string()),
                             Json((folders().docs() / "d/link/secret").string()),
                             Json((folders().docs() / ".hidden").string())}) {
        for (const char* cmd :
             {"read_text_file", "read_file", "exists", "stat", "read_text_file_lines", "size"}) {
            auto r = f.call(cmd, {{"path", path}});
            EXPECT_FALSE(r.first) << cmd << " " << path;
            EXPECT_EQ(r.second, "forbidden path: " + path.get<std::string>());
        }
        EXPECT_FALSE(f.call("write_text_file", {{"path", path}, {"data", "x"}}).first);
        EXPECT_FALSE(f.call("remove", {{"path", path}}).first);
    }
    // None of the refused writes or removes touched the outside file.
    EXPECT_EQ(tavori::test::read_file(folders().root / "outside/secret"), "s");
    EXPECT_FALSE(f.call("copy_file",
                        {{"fromPath", outside}, {"toPath", (folders().docs() / "stolen").string()}})
                     .first);
    // Renaming into a destination outside the scope is refused, and the source folder stays where
    // it was.
    EXPECT_FALSE(f.call("rename", {{"oldPath", (folders().docs() / "d").string()},
                                   {"newPath", (folders().root / "moved").string()}})
                     .first);
    EXPECT_TRUE(fs::exists(folders().docs() / "d"));
    // A relative path needs its base folder.
    auto r = f.call("read_text_file", {{"path", "a.txt"}});
    EXPECT_EQ(r.second, "path a.txt must be absolute or have a baseDir");
    // A base folder name the facility does not know also makes the read fail.
    r = f.call("read_text_file", {{"path", "a.txt"}, {"options", {{"baseDir", "Windows"}}}});
    EXPECT_FALSE(r.first);
    // The data folder's Data and Cache hold their files one level deep; the local data
    // folder (the same folder here) admits any depth.
    fs::create_directories(folders().data() / "Data/sub");
    tavori::test::write_file(folders().data() / "Data/sub/x", "deep");
    EXPECT_TRUE(
        f.call("read_text_file", {{"path", "Data/sub/x"}, {"options", {{"baseDir", "AppData"}}}})
            .first);
    f.scopes.allow.erase(f.scopes.allow.begin(),
                         f.scopes.allow.begin() + 4);  // without the local data entries
    f.scopes.allow.erase(f.scopes.allow.begin() + 2, f.scopes.allow.begin() + 4);
    tavori::test::write_file(folders().data() / "Data/x", "flat");
    EXPECT_EQ(f.call("read_text_file", {{"path", "Data/x"}, {"options", {{"baseDir", "AppData"}}}})
                  .second,
              "flat");
    // Two levels no longer match any remaining entry.
    EXPECT_FALSE(
        f.call("read_text_file", {{"path", "Data/sub/x"}, {"options", {{"baseDir", "AppData"}}}})
            .first);
}

// lstat gives the link's own mode rather than its target's. The mask 07777 keeps the permission
// bits plus setuid, setgid and sticky, and 0 means the stat failed.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Fs, NoWriteLeavesSetuidSetgidOrStickyBits) {
    auto f = fs_facility();
    fs::path dir = folders().docs() / "modes";
    fs::create_directories(dir);
    tavori::test::write_file(dir / "suid-source", "x");
    ::chmod((dir / "suid-source").c_str(), 06755);
    tavori::test::write_file(dir / "sgid-old", "x");
    ::chmod((dir / "sgid-old").c_str(), 02750);
    struct Case {
        const char* cmd;
        Json args;
        const char* made;
        mode_t expected;
    };
    // Each case requests special bits or copies them, and expects only the low nine bits: 06755
    // becomes 0755, 04777 becomes 0777, and 01700 with append becomes 0700. The replaced sgid-old
    // goes from 02750 to 0750.
    const Case cases[] = {
        {"write_file", {{"data", bytes("x")}, {"options", {{"mode", 06755}}}}, "w", 0755},
        {"write_text_file", {{"data", "x"}, {"options", {{"mode", 04777}}}}, "t", 0777},
        {"write_text_file",
         {{"data", "x"}, {"options", {{"mode", 01700}, {"append", true}}}},
         "a",
         0700},
        {"write_text_file", {{"data", "y"}}, "sgid-old", 0750},  // replaced: bits kept, not these
        {"copy_file", {{"fromPath", (dir / "suid-source").string()}}, "copy", 0755},
        {"mkdir", {{"options", {{"mode", 07700}}}}, "d", 0700},
    };
    for (const Case& c : cases) {
        Json args = c.args;
        // copy_file takes its destination in toPath, every other command here in path. The path is
        // always the file whose mode is checked.
        args[std::string(c.cmd) == "copy_file" ? "toPath" : "path"] = (dir / c.made).string();
        auto r = f.call(c.cmd, args);
        ASSERT_TRUE(r.first) << c.cmd << " " << r.second;
        EXPECT_EQ(mode_of(dir / c.made), c.expected) << c.cmd << " " << c.made;
    }
}

TEST(Fs, APathWithNulIsRefusedBeforeTheDiskIsTouched) {
    using namespace std::string_literals;
    auto f = fs_facility();
    fs::path dir = folders().docs() / "nul";
    fs::create_directories(dir);
    tavori::test::write_file(dir / "keep.txt", "kept");
    // The system would see these up to the NUL: "keep.txt", "made.txt", "sub".
    const std::string keep = (dir / "keep.txt").string() + "\0.png"s;
    const std::string made = (dir / "made.txt").string() + "\0/x"s;
    const std::string sub = (dir / "sub").string() + "\0"s;
    const std::pair<const char*, Json> cases[] = {
        {"read_text_file", {{"path", keep}}},
        {"read_file", {{"path", keep}}},
        {"exists", {{"path", keep}}},
        {"remove", {{"path", keep}}},
        {"truncate", {{"path", keep}}},
        {"write_text_file", {{"path", made}, {"data", "x"}}},
        {"write_file", {{"path", made}, {"data", bytes("x")}}},
        {"create", {{"path", made}}},
        {"mkdir", {{"path", sub}}},
        {"copy_file", {{"fromPath", (dir / "keep.txt").string()}, {"toPath", made}}},
        {"write_text_file", {{"path", "nul/made.txt\0"s}, {"data", "x"}, {"options", IN_DOCS}}},
    };
    for (const auto& [cmd, args] : cases) {
        auto r = f.call(cmd, args);
        EXPECT_FALSE(r.first) << cmd;
        // The message is matched as a substring, so extra text around it does not fail the test.
        EXPECT_NE(r.second.get<std::string>().find("a path may not hold a NUL character"),
                  std::string::npos)
            << cmd << " " << r.second;
    }
    // The refused remove and truncate left the file as it was.
    EXPECT_EQ(tavori::test::read_file(dir / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(dir / "made.txt"));
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(Fs, FoldersHandlesAndTheRest) {
    auto f = fs_facility();
    fs::path dir = folders().docs() / "work";
    ASSERT_TRUE(
        f.call("mkdir", {{"path", (dir / "a/b").string()}, {"options", {{"recursive", true}}}})
            .first);
    // Without recursive, creating x/y fails because x does not exist.
    EXPECT_FALSE(f.call("mkdir", {{"path", (dir / "x/y").string()}}).first);
    auto h = f.call("create", {{"path", (dir / "a/h.txt").string()}});
    ASSERT_TRUE(h.first) << h.second;
    // write answers with the number of bytes written: 11 for "hello world".
    EXPECT_EQ(f.call("write", {{"rid", h.second}, {"data", bytes("hello world")}}).second, 11);
    EXPECT_EQ(f.call("fstat", {{"rid", h.second}}).second["size"], 11);
    // Truncating to 5 bytes leaves "hello".
    EXPECT_TRUE(f.call("ftruncate", {{"rid", h.second}, {"len", 5}}).first);
    auto info = f.call("fstat", {{"rid", h.second}}).second;
    EXPECT_EQ(info["size"], 5);
    EXPECT_EQ(info["isFile"], true);
    // close belongs to the resources plugin. It is given the same app, so it sees the handle that
    // create opened.
    Facility resources{f.app, host::resources_plugin(), {}};
    EXPECT_TRUE(resources.call("close", {{"rid", h.second}}).first);
    // Once closed, the rid is gone: writing fails and a second close fails.
    EXPECT_FALSE(f.call("write", {{"rid", h.second}, {"data", bytes("x")}}).first);
    EXPECT_FALSE(resources.call("close", {{"rid", h.second}}).first);
    EXPECT_EQ(tavori::test::read_file(dir / "a/h.txt"), "hello");

    EXPECT_TRUE(f.call("truncate", {{"path", (dir / "a/h.txt").string()}, {"len", 2}}).first);
    // The folder's size is the sum of its files. Only h.txt, now 2 bytes after truncation, holds
    // data.
    EXPECT_EQ(f.call("size", {{"path", dir.string()}}).second, 2);
    // toPathBaseDir resolves the relative destination against Documents, so the copy lands in
    // work/c.txt.
    EXPECT_TRUE(f.call("copy_file", {{"fromPath", (dir / "a/h.txt").string()},
                                     {"toPath", "work/c.txt"},
                                     {"options", {{"toPathBaseDir", "Document"}}}})
                    .first);
    EXPECT_EQ(tavori::test::read_file(dir / "c.txt"), "he");
    EXPECT_TRUE(f.call("rename", {{"oldPath", (dir / "c.txt").string()},
                                  {"newPath", (dir / "d.txt").string()}})
                    .first);
    EXPECT_TRUE(f.call("exists", {{"path", (dir / "d.txt").string()}}).second.get<bool>());
    EXPECT_FALSE(f.call("exists", {{"path", (dir / "c.txt").string()}}).second.get<bool>());
    fs::create_symlink(dir / "d.txt", dir / "l");
    // lstat describes the link itself. stat follows it to d.txt, which is a plain file.
    EXPECT_EQ(f.call("lstat", {{"path", (dir / "l").string()}}).second["isSymlink"], true);
    EXPECT_EQ(f.call("stat", {{"path", (dir / "l").string()}}).second["isSymlink"], false);
    auto list = f.call("read_dir", {{"path", dir.string()}}).second;
    std::set<std::string> names;
    for (const auto& e : list) names.insert(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a", "d.txt", "l"}));
    // A folder that still holds files is not removed without recursive.
    EXPECT_FALSE(f.call("remove", {{"path", (dir / "a").string()}}).first) << "not empty";
    EXPECT_TRUE(f.call("remove", {{"path", (dir / "l").string()}}).first);
    EXPECT_TRUE(fs::exists(dir / "d.txt")) << "removing a link leaves its target";
    EXPECT_TRUE(
        f.call("remove", {{"path", dir.string()}, {"options", {{"recursive", true}}}}).first);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(Path, TextsAndFolders) {
    // The Path facility is given empty scope lists; the calls below still succeed.
    Facility p{make_app(), host::path_plugin(), {}};
    EXPECT_EQ(p.call("resolve_directory", {{"directory", "Document"}}).second,
              folders().docs().string());
    // The path argument is appended to the resolved folder.
    EXPECT_EQ(p.call("resolve_directory", {{"directory", "AppData"}, {"path", "Data/x"}}).second,
              (folders().data() / "Data/x").string());
    EXPECT_EQ(p.call("resolve_directory", {{"directory", "AppLog"}}).second,
              (folders().data() / "logs").string());
    EXPECT_FALSE(p.call("resolve_directory", {{"directory", "Desktop"}}).first);
    // Joining also normalizes: "b/../c" collapses to "c".
    EXPECT_EQ(p.call("join", {{"paths", {"/a", "b/../c", "d.txt"}}}).second, "/a/c/d.txt");
    EXPECT_EQ(p.call("normalize", {{"path", "/a/./b/../c/"}}).second, "/a/c");
    // A later absolute part restarts resolution: "/z" replaces "/x/y", and "w" is appended.
    EXPECT_EQ(p.call("resolve", {{"paths", {"/x", "y", "/z", "w"}}}).second, "/z/w");
    EXPECT_EQ(p.call("dirname", {{"path", "/a/b/c.txt"}}).second, "/a/b");
    // Only the last extension comes back, without its dot. A name with no extension is an error.
    EXPECT_EQ(p.call("extname", {{"path", "/a/b/c.tar.gz"}}).second, "gz");
    EXPECT_FALSE(p.call("extname", {{"path", "/a/b/c"}}).first);
    EXPECT_EQ(p.call("basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}).second, "c");
    EXPECT_EQ(p.call("is_absolute", {{"path", "a/b"}}).second, false);
    EXPECT_EQ(p.call("is_absolute", {{"path", "/a"}}).second, true);
    EXPECT_EQ(p.call("basename", Json::object()).second,
              "invalid args `path` for command `basename`: missing required key path");
}

TEST(App, Identity) {
    Facility a{make_app(), host::app_plugin(), {}};
    EXPECT_EQ(a.call("name", {}).second, "Tavori");
    EXPECT_EQ(a.call("version", {}).second, "1.2.3");
    EXPECT_EQ(a.call("identifier", {}).second, "com.quelt.tavtools");
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(a.call("host_version", {}).second.get<std::string>().rfind("webkit2gtk ", 0), 0u);
}

// Each entry names an allowed program. Its args are fixed strings or {"validator": regex}
// patterns. run-git-config needs "config" and then one argument of non-space characters, and
// exec-explorer needs one non-empty argument.
host::ScopeLists shell_scope() {
    host::ScopeLists s;
    s.allow.push_back(Json::parse(
        R"({"name": "run-git-config", "cmd": "git", "args": ["config", {"validator": "\\S+"}]})"));
    s.allow.push_back(Json::parse(
        R"({"name": "exec-explorer", "cmd": "explorer", "args": [{"validator": "[\\s\\S]+"}]})"));
    return s;
}

TEST(Shell, ExecutesOnlyFittingProgramsWithoutAShell) {
    Facility s{make_app(), host::shell_plugin({}), shell_scope()};
    // The value includes "$(...)", and the expected output below holds it as plain text.
    tavori::test::write_file(folders().root / "home/.gitconfig",
                             "[user]\n\tname = Tester $(touch /tmp/x)\n");
    auto r = s.call("execute", {{"program", "run-git-config"}, {"args", {"config", "user.name"}}});
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second["code"], 0);
    EXPECT_EQ(r.second["stdout"], "Tester $(touch /tmp/x)\n");
    // "user.name; touch /tmp/pwn" contains spaces, so it fails the "\S+" validator and the program
    // is not run.
    r = s.call("execute",
               {{"program", "run-git-config"}, {"args", {"config", "user.name; touch /tmp/pwn"}}});
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.get<std::string>().rfind("arguments not allowed for run-git-config", 0), 0u)
        << r.second;
    // The empty argument fails the "[\s\S]+" validator, which needs at least one character.
    EXPECT_FALSE(s.call("execute", {{"program", "exec-explorer"}, {"args", {""}}}).first);
    // "sh" names no scope entry, so nothing runs.
    EXPECT_FALSE(s.call("execute", {{"program", "sh"}, {"args", {"-c", "id"}}}).first);
    // This process's own pid is not one of its children, so kill refuses it.
    EXPECT_FALSE(s.call("kill", {{"pid", int(getpid())}}).first) << "only our own children";
}

// The children of this process that run the program, by pid.
std::vector<pid_t> children_running(const std::string& program) {
    // Reads the children list of every thread of this process and keeps pids whose comm name
    // equals program.
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == program) out.push_back(pid);
        }
    }
    return out;
}

TEST(Shell, KillEndsARunningChildAndItsAnswerSaysHow) {
    host::ScopeLists scope;
    scope.allow.push_back(Json::parse(R"({"name": "nap", "cmd": "sleep", "args": ["30"]})"));
    Facility s{make_app(), host::shell_plugin({}), scope};
    auto answer = s.start("execute", {{"program", "nap"}, {"args", {"30"}}});
    std::vector<pid_t> naps;
    // Polls for up to 500 × 10 ms, about 5 seconds, until the sleep child shows up.
    for (int i = 0; i < 500 && naps.empty(); ++i) {
        naps = children_running("sleep");
        if (naps.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(naps.size(), 1u);
    auto killed = s.call("kill", {{"pid", naps[0]}});
    EXPECT_TRUE(killed.first) << killed.second;
    auto got = Facility::wait(answer);
    ASSERT_TRUE(got.first) << got.second;
    // A child ended by a signal has a null exit code and the signal number, here SIGKILL.
    EXPECT_EQ(got.second,
              (Json{{"code", nullptr}, {"signal", SIGKILL}, {"stdout", ""}, {"stderr", ""}}));
    // Once it has ended and been reaped, its pid is no child of ours any more.
    auto again = s.call("kill", {{"pid", naps[0]}});
    EXPECT_FALSE(again.first);
    // The reaped pid is not in the table of live children any more.
    EXPECT_EQ(again.second, "no child process with pid " + std::to_string(naps[0]));
}

TEST(Shell, OpenHandsOnlySafeLinksToTheOpener) {
    fs::path log = folders().root / "opened.txt";
    fs::path opener = folders().root / "opener.sh";
    tavori::test::write_file(opener,
                             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    Facility s{make_app(), host::shell_plugin({opener.string()}), {}};
    EXPECT_TRUE(s.call("open", {{"path", "https://www.quelt.com/a b"}}).first);
    EXPECT_TRUE(s.call("open", {{"path", "mailto:a@quelt.com"}}).first);
    auto r = s.call("open", {{"path", "file:///etc/passwd"}});
    EXPECT_EQ(r.second, "only http, https, mailto and tel links can be opened: file:///etc/passwd");
    EXPECT_FALSE(s.call("open", {{"path", "/usr/bin/xterm"}}).first);
    EXPECT_FALSE(s.call("open", {{"path", "smb://host/share"}}).first);
    // Naming another program to open with is refused.
    EXPECT_FALSE(s.call("open", {{"path", "https://x.org"}, {"with", "firefox"}}).first);
    // Waits up to 100 × 20 ms for the opener. The two accepted links with their newlines take 26 +
    // 19 = 45 bytes, past the 40 checked.
    for (int i = 0; i < 100 && tavori::test::read_file(log).size() < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string got = tavori::test::read_file(log);
    EXPECT_NE(got.find("https://www.quelt.com/a b\n"), std::string::npos);
    EXPECT_NE(got.find("mailto:a@quelt.com\n"), std::string::npos);
    // The rejected file link never reached the opener.
    EXPECT_EQ(got.find("passwd"), std::string::npos);
}

host::ScopeLists url_scope(const std::string& allow) {
    host::ScopeLists s;
    s.allow.push_back(Json{{"url", allow}});
    return s;
}

TEST(Http, EveryRedirectHopIsChecked) {
    tavori::test::FixtureServer inside, outside;
    // /hop redirects to the relative /ok on the same server. /away redirects to the outside
    // server, whose origin is not in the scope.
    outside.set_routes({{"/x", {{"body", "outside"}}}});
    inside.set_routes({{"/ok", {{"body", "fine"}}},
                       {"/hop",
                        {{"status", "HTTP/1.1 302 Found"},
                         {"headers", tavori::test::fields({{"Location", "/ok"}})}}},
                       {"/away",
                        {{"status", "HTTP/1.1 307 Temporary Redirect"},
                         {"headers", tavori::test::fields({{"Location", outside.url("/x")}})}}}});
    // Only the inside server's origin is allowed.
    auto scope = url_scope("http://127.0.0.1:" + std::to_string(inside.port));
    auto fetch = [&](std::string url) {
        host::FetchRequest r;
        r.url = std::move(url);
        // run_awaitable drives the fetch coroutine to its result.
        return tavori::test::run_awaitable(host::scoped_fetch(std::move(r), scope));
    };
    auto ok = fetch(inside.url("/hop"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "fine");
    // effective_url is the last hop's address, not the one requested.
    EXPECT_EQ(ok->effective_url, inside.url("/ok"));
    auto away = fetch(inside.url("/away"));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message,
              "url not allowed on the configured scope: " + outside.url("/x"));
    // The redirect target is checked before it is requested, so the outside server saw no request.
    EXPECT_TRUE(outside.request_heads().empty()) << "the outside host was never asked";
    EXPECT_FALSE(fetch(outside.url("/x")));
    EXPECT_TRUE(outside.request_heads().empty());
}

TEST(Http, FetchSendReadAndCancelThroughTheFacility) {
    tavori::test::FixtureServer server;
    server.set_routes(
        {{"/a", {{"body", "abc"}, {"headers", tavori::test::fields({{"X-T", "1"}})}}}});
    Facility h{make_app(), host::http_plugin(),
               url_scope("http://127.0.0.1:" + std::to_string(server.port))};
    // fetch only records the request and answers with its rid. fetch_send performs it and returns
    // the head with a new rid for the body.
    auto rid = h.call(
        "fetch",
        {{"clientConfig",
          {{"method", "GET"}, {"url", server.url("/a")}, {"headers", {{"Accept", "*/*"}}}}}});
    ASSERT_TRUE(rid.first) << rid.second;
    auto head = h.call("fetch_send", {{"rid", rid.second}});
    ASSERT_TRUE(head.first) << head.second;
    EXPECT_EQ(head.second["status"], 200);
    EXPECT_EQ(head.second["url"], server.url("/a"));
    // Response headers arrive as [name, value] pairs.
    EXPECT_NE(std::find(head.second["headers"].begin(), head.second["headers"].end(),
                        Json::array({"X-T", "1"})),
              head.second["headers"].end());
    EXPECT_EQ(h.call("fetch_read_body", {{"rid", head.second["rid"]}}).second, bytes("abc"));
    EXPECT_FALSE(h.call("fetch_read_body", {{"rid", head.second["rid"]}}).first)
        << "the body is freed once read";
    EXPECT_FALSE(h.call("fetch_send", {{"rid", rid.second}}).first) << "the request is spent";

    // The Host header is rejected during argument checking, before any request is made.
    auto spoofed = h.call(
        "fetch", {{"clientConfig",
                   {{"url", server.url("/a")}, {"headers", {{"host", "private.quelt.com"}}}}}});
    EXPECT_EQ(spoofed.second,
              "invalid args `clientConfig.headers` for command `fetch`: the page may not set the "
              "Host header");
    auto refused = h.call("fetch", {{"clientConfig", {{"url", "https://www.quelt.com/"}}}});
    EXPECT_EQ(refused.second, "url not allowed on the configured scope: https://www.quelt.com/");

    // A request cancelled while its server stalls ends and is freed.
    server.set_routes({{"/slow", {{"delay_ms", 3000}, {"body", "late"}}}});
    // The server delays its answer by 3 seconds. Cancelling ends the request and frees its rid, so
    // a later send or cancel fails.
    auto slow = h.call("fetch", {{"clientConfig", {{"url", server.url("/slow")}}}});
    ASSERT_TRUE(slow.first);
    EXPECT_TRUE(h.call("fetch_cancel", {{"rid", slow.second}}).first);
    EXPECT_FALSE(h.call("fetch_send", {{"rid", slow.second}}).first);
    EXPECT_FALSE(h.call("fetch_cancel", {{"rid", slow.second}}).first);
}

}  // namespace
