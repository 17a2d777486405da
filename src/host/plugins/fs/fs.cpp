/*
 * Gives the page file system commands: whole-file reads and writes, line-by-line reading, copy,
 * rename, remove, folder creation and listing, status queries and open file handles. Each command
 * first resolves its path arguments with input_path, which applies the baseDir, requires an
 * absolute result and checks it against the caller's scope, answering with an error before any
 * file access. The file work itself is posted to the host runtime by run, which answers with the
 * value or the error text. Line readers and created files are registered as resources of the
 * calling window, and later commands reach them by resource id under each one's mutex.
 */
#include "host/plugins/fs/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/files.h"
#include "host/args.h"
#include "host/plugins/fs/fs_scope.h"
#include "host/plugins/path/path.h"
#include "host/resources.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// A failure text for the page, and why.
using Out = tl::expected<Json, std::string>;

using tavori::os_error;

// Owns a descriptor made by the create command, and the destruction of its last holder closes it.
// with_handle holds the mutex for each write, fstat or ftruncate on it.
struct FileHandle {
    int fd = -1;
    std::mutex mutex;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

// Holds the stream across read_text_file_lines_next calls; each call reads one line under the
// mutex.
struct LineReader {
    std::ifstream in;
    std::mutex mutex;
};

// The system sees a path only up to its first NUL; the scope check would see all of it.
constexpr const char* NUL_REASON = "a path may not hold a NUL character";
bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// The scope's path variables are resolved through the application. The resolver refers to app, so
// the scope is built and used within the same call.
FsScope scope_for(const App& app, const ScopeLists& lists) {
    return make_fs_scope(lists, [&](std::string_view v) { return resolve_path_variable(app, v); });
}

// Permission bits only: the page never makes a setuid, setgid or sticky file.
constexpr mode_t PERMISSION_BITS = 0777;

// One argument path with its baseDir, made absolute and checked against the scope.
struct PathArg {
    const char* key;       // "path", "fromPath", ...
    const char* base_key;  // "baseDir", "fromPathBaseDir", ...
};

// On failure it fills err with the answer to send and returns a failure with an empty text, so
// callers respond with err. follow_last goes to scoped_path: rename, remove and lstat pass false
// so that a link at the end is acted on itself.
Result<fs::path> input_path(const CallContext& ctx, const Json& args, const char* cmd,
                            PathArg which, bool follow_last, Answer& err) {
    auto raw = opt_arg<std::string>(args, which.key);
    // A mistyped path reports the type error; an absent, null or empty one reports "expected a
    // path".
    if (!raw || !*raw || (*raw)->empty()) {
        err = bad_args(cmd, which.key, raw ? "expected a path" : raw.error());
        return tavori::fail("");
    }
    if (has_nul(**raw)) {
        err = bad_args(cmd, which.key, NUL_REASON);
        return tavori::fail("");
    }
    fs::path p(**raw);
    const Json options = args.value("options", Json::object());
    // The base directory key is read from the options object, not from the top-level arguments.
    auto base = opt_arg<std::string>(options, which.base_key);
    if (!base) {
        err = bad_args(cmd, which.base_key, base.error());
        return tavori::fail("");
    }
    if (*base) {
        auto dir = base_directory(ctx.app, **base);
        if (!dir) {
            // A base name that base_directory cannot turn into a folder is reported against the
            // base key.
            err = bad_args(cmd, which.base_key, dir.error().message);
            return tavori::fail("");
        }
        // Only a relative path is joined: "notes.txt" with a base folder "/home/u/data" becomes
        // "/home/u/data/notes.txt", while an absolute path ignores baseDir.
        if (p.is_relative()) p = *dir / p;
    } else if (p.is_relative()) {
        err = answer_error(Json("path " + **raw + " must be absolute or have a baseDir"));
        return tavori::fail("");
    }
    // The check uses the scopes carried in the call context, and the path scoped_path returns is
    // the one the work then uses.
    auto real = scoped_path(scope_for(ctx.app, ctx.scopes), p, follow_last);
    if (!real) {
        err = answer_error(Json("forbidden path: " + **raw));
        return tavori::fail("");
    }
    return *real;
}

Json time_ms(const struct timespec& t) {
    // Example: 2 s and 1,500,000 ns give 2001 ms; the part below a millisecond is dropped.
    return Json(int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

Json file_info(const struct stat& st) {
    // readonly means no write bit for anyone, so mode 0444 gives true and 0644 false. birthtime
    // and fileAttributes are always null here.
    return Json{{"isFile", S_ISREG(st.st_mode)},
                {"isDirectory", S_ISDIR(st.st_mode)},
                {"isSymlink", S_ISLNK(st.st_mode)},
                {"size", uint64_t(st.st_size)},
                {"mtime", time_ms(st.st_mtim)},
                {"atime", time_ms(st.st_atim)},
                {"birthtime", nullptr},
                {"readonly", (st.st_mode & 0222) == 0},
                {"fileAttributes", nullptr},
                {"dev", uint64_t(st.st_dev)},
                {"ino", uint64_t(st.st_ino)},
                {"mode", uint32_t(st.st_mode)},
                {"nlink", uint64_t(st.st_nlink)},
                {"uid", uint32_t(st.st_uid)},
                {"gid", uint32_t(st.st_gid)},
                {"rdev", uint64_t(st.st_rdev)},
                {"blksize", uint64_t(st.st_blksize)},
                {"blocks", uint64_t(st.st_blocks)}};
}

// Writes a whole file beside the target and renames it over, so a reader sees the old file
// or the new one, never a part. The mode is kept from the file it replaces.
Out replace_whole_file(const fs::path& target, const std::function<Result<void>(int fd)>& fill,
                       std::optional<mode_t> mode, bool create, bool create_new) {
    // An explicit mode wins, else the existing file's mode is kept, else 0666 passed through
    // tavori::umasked; setuid, setgid and sticky bits are masked off. A directory target fails
    // with EISDIR, and a missing target without create fails with ENOENT, before anything is
    // written.
    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        return tl::unexpected(os_error("cannot write " + target.string(), EISDIR));
    if (!exists && !create)
        return tl::unexpected(os_error("cannot write " + target.string(), ENOENT));
    const mode_t bits = mode ? *mode : exists ? old.st_mode : tavori::umasked(0666);
    auto written = tavori::replace_file(
        target, fill, {.mode = mode_t(bits & PERMISSION_BITS), .must_not_exist = create_new});
    if (!written)
        return tl::unexpected(os_error("cannot write " + target.string(), written.error().code));
    return Json();
}

Out write_bytes(const fs::path& target, const std::string& data, const Json& options) {
    // All four options are read before any is used, and any mistyped one refuses the whole write
    // with a single text.
    auto append = opt_arg<bool>(options, "append");
    auto create = opt_arg<bool>(options, "create");
    auto create_new = opt_arg<bool>(options, "createNew");
    auto mode = opt_arg<uint32_t>(options, "mode");
    if (!append || !create || !create_new || !mode)
        return tl::unexpected(std::string("invalid write options"));
    std::optional<mode_t> m;
    // A given mode is masked at once, e.g. 04755 becomes 0755.
    if (*mode) m = mode_t(**mode & PERMISSION_BITS);
    if (append->value_or(false)) {
        int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
        // create defaults to true and createNew implies it; O_EXCL then turns an existing file
        // into an error.
        if (create->value_or(true) || create_new->value_or(false)) flags |= O_CREAT;
        if (create_new->value_or(false)) flags |= O_EXCL;
        // O_NOFOLLOW makes a link at the final component fail instead of being appended through.
        // The mode only matters when open creates the file.
        int fd = ::open(target.c_str(), flags, m.value_or(0666));
        if (fd < 0) return tl::unexpected(os_error("cannot write " + target.string(), errno));
        auto written = tavori::write_all(fd, data);
        ::close(fd);
        // The descriptor is closed before the write result is checked, so it is closed on both
        // paths.
        if (!written)
            return tl::unexpected(
                os_error("cannot write " + target.string(), written.error().code));
        return Json();
    }
    // Without append, the whole file goes through replace_whole_file, with the same create and
    // createNew defaults as the append path.
    return replace_whole_file(
        target, [&](int fd) { return tavori::write_all(fd, data); }, m,
        create->value_or(true) || create_new->value_or(false), create_new->value_or(false));
}

Out read_whole(const fs::path& p) {
    // Reads in 64 KiB chunks until read returns 0, retrying calls interrupted by a signal. The
    // bytes come back as a JSON string.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(os_error("cannot read " + p.string(), errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int e = errno;
            ::close(fd);
            return tl::unexpected(os_error("cannot read " + p.string(), e));
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return Json(std::move(out));
}

Out stat_of(const fs::path& p, bool follow) {
    struct stat st {};
    // follow selects stat, which reports a link's target, or lstat, which reports the link itself.
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
        return tl::unexpected(os_error("cannot read the status of " + p.string(), errno));
    return file_info(st);
}

// Files below a folder, never following links (a link counts as itself).
Out total_size(const fs::path& p) {
    std::error_code ec;
    // symlink_status makes a link to a folder count as one entry of its own size instead of being
    // walked.
    auto st = fs::symlink_status(p, ec);
    if (ec) return tl::unexpected(os_error("cannot read the status of " + p.string(), ec.value()));
    if (!fs::is_directory(st)) {
        struct stat s {};
        if (::lstat(p.c_str(), &s) != 0)
            return tl::unexpected(os_error("cannot read " + p.string(), errno));
        return Json(uint64_t(s.st_size));
    }
    uint64_t total = 0;
    // recursive_directory_iterator does not descend into linked folders by default, and folders
    // add nothing themselves. A folder holding files of 10 and 20 bytes and an empty subfolder
    // gives 30. An entry whose lstat fails is skipped.
    for (auto it = fs::recursive_directory_iterator(p, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat s {};
        if (::lstat(it->path().c_str(), &s) == 0 && !S_ISDIR(s.st_mode))
            total += uint64_t(s.st_size);
    }
    // An iteration error gives an error rather than a partial total.
    if (ec) return tl::unexpected(os_error("cannot read " + p.string(), ec.value()));
    return Json(total);
}

// Runs the work on the host's runtime and answers with its value or error text.
void run(Responder respond, std::function<Out()> work) {
    // respond and work are moved into the posted task, so the answer is sent from the runtime.
    boost::asio::post(runtime(), [respond = std::move(respond), work = std::move(work)] {
        Out out = work();
        respond(out ? answer_value(*out) : answer_error(Json(out.error())));
    });
}

using Handler = std::function<void(const Json& args, const CallContext& ctx, Responder& respond)>;
// Adapts a handler that takes references to the PluginCommand form, which receives its arguments
// by value.
PluginCommand command(Handler h) {
    return [h](Json args, CallContext ctx, Responder respond) { h(args, ctx, respond); };
}

constexpr PathArg PATH{"path", "baseDir"};

}  // namespace

// Unlike input_path, it takes the path text and its base from the caller, and its scopes from
// granted_scopes for key rather than from the call context. A relative path stays relative when
// base is empty, and a forbidden path fails with EACCES.
Result<fs::path> path_in_fs_scope(const CallContext& caller, std::string_view key,
                                  const std::string& given, bool follow_last,
                                  const fs::path& base) {
    if (has_nul(given)) return tavori::fail(std::string("invalid path: ") + NUL_REASON);
    fs::path p(given);
    if (p.is_relative() && !base.empty()) p = base / p;
    auto real = scoped_path(scope_for(caller.app, granted_scopes(caller, key)), p, follow_last);
    if (!real) return tavori::fail("forbidden path: " + given, EACCES);
    return real;
}

Plugin fs_plugin() {
    Plugin p;
    p.name = "fs";
    auto& c = p.commands;

    c["read_file"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "read_file", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path]() -> Out {
            auto text = read_whole(path);
            if (!text) return text;
            // The file is read as one string, then bytes_json turns those bytes into the answer.
            return bytes_json(text->get_ref<const std::string&>());
        });
    });
    c["read_text_file"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "read_text_file", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path] { return read_whole(path); });
    });
    c["read_text_file_lines"] =
        command([](const Json& a, const CallContext& ctx, Responder& respond) {
            Answer err;
            auto path = input_path(ctx, a, "read_text_file_lines", PATH, true, err);
            if (!path) return respond(err);
            // The reader is opened on the runtime and registered under the calling window, which
            // gives the page a resource id for the _next command.
            run(respond, [path = *path, app = ctx.app, window = ctx.window]() -> Out {
                auto r = std::make_shared<LineReader>();
                r->in.open(path, std::ios::binary);
                // A failed stream open may leave errno at 0; EIO is reported then.
                if (!r->in)
                    return tl::unexpected(
                        os_error("cannot read " + path.string(), errno ? errno : EIO));
                return Json(add_resource(app, window, r));
            });
        });
    c["read_text_file_lines_next"] = resource_command<LineReader>(
        "read_text_file_lines_next", [](std::shared_ptr<LineReader> r, ResourceId rid, Json,
                                        CallContext ctx, Responder respond) {
            run(respond, [r, rid, app = ctx.app]() -> Out {
                std::lock_guard lock(r->mutex);
                std::string line;
                // getline fails both at end of file and on a read error, and bad() tells them
                // apart. Either way the reader is closed, so the last answer is done or an error.
                if (!std::getline(r->in, line)) {
                    bool failed = r->in.bad();
                    close_resource(app, rid);  // the reader is done: free it
                    if (failed) return tl::unexpected(std::string("cannot read the next line"));
                    return Json{{"line", nullptr}, {"done", true}};
                }
                // One trailing CR is dropped per line, so "a\r\nb" reads as "a" and then "b".
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Json{{"line", std::move(line)}, {"done", false}};
            });
        });
    c["write_file"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "write_file", PATH, true, err);
        if (!path) return respond(err);
        // The decoded bytes are copied into a string before the task is posted, so the task owns
        // its data.
        auto data = bytes_of(a.value("data", Json()), "data", "write_file");
        if (!data) return respond(answer_failure(data.error()));
        run(respond,
            [path = *path, data = std::string(data->begin(), data->end()),
             o = a.value("options", Json::object())] { return write_bytes(path, data, o); });
    });
    c["write_text_file"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "write_text_file", PATH, true, err);
        if (!path) return respond(err);
        auto data = opt_arg<std::string>(a, "data");
        // An absent, null or mistyped data all give "expected a string".
        if (!data || !*data)
            return respond(bad_args("write_text_file", "data", "expected a string"));
        run(respond,
            [path = *path, data = std::move(**data), o = a.value("options", Json::object())] {
                return write_bytes(path, data, o);
            });
    });
    c["copy_file"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto from = input_path(ctx, a, "copy_file", {"fromPath", "fromPathBaseDir"}, true, err);
        if (!from) return respond(err);
        auto to = input_path(ctx, a, "copy_file", {"toPath", "toPathBaseDir"}, true, err);
        if (!to) return respond(err);
        run(respond, [from = *from, to = *to]() -> Out {
            // The source is opened on the runtime. Its permission bits become the destination's
            // mode, and create is on while createNew is off, so an existing destination is
            // replaced.
            int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) return tl::unexpected(os_error("cannot read " + from.string(), errno));
            struct stat st {};
            ::fstat(in, &st);
            if (S_ISDIR(st.st_mode)) {
                ::close(in);
                return tl::unexpected(os_error("cannot copy " + from.string(), EISDIR));
            }
            auto out = replace_whole_file(
                to,
                [&](int fd) -> Result<void> {
                    char buf[65536];
                    for (;;) {
                        ssize_t n = ::read(in, buf, sizeof buf);
                        if (n < 0 && errno == EINTR) continue;
                        if (n < 0) return tavori::os_failure("cannot read", errno);
                        if (n == 0) return {};
                        auto st = tavori::write_all(fd, std::string_view(buf, size_t(n)));
                        if (!st) return st;
                    }
                },
                mode_t(st.st_mode & PERMISSION_BITS), true, false);
            ::close(in);
            // The source is closed after replace_whole_file returns, whether or not it succeeded.
            return out;
        });
    });
    c["rename"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        // Both paths are resolved without following a final link, so a link is renamed rather than
        // its target.
        auto from = input_path(ctx, a, "rename", {"oldPath", "oldPathBaseDir"}, false, err);
        if (!from) return respond(err);
        auto to = input_path(ctx, a, "rename", {"newPath", "newPathBaseDir"}, false, err);
        if (!to) return respond(err);
        run(respond, [from = *from, to = *to]() -> Out {
            if (::rename(from.c_str(), to.c_str()) != 0)
                return tl::unexpected(os_error("cannot rename " + from.string(), errno));
            return Json();
        });
    });
    c["remove"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "remove", PATH, false, err);
        if (!path) return respond(err);
        // recursive is read from options and defaults to false.
        auto recursive = opt_arg<bool>(a.value("options", Json::object()), "recursive");
        if (!recursive) return respond(bad_args("remove", "recursive", recursive.error()));
        run(respond, [path = *path, rec = recursive->value_or(false)]() -> Out {
            std::error_code ec;
            // symlink_status makes a link to a folder get removed as a link, even with recursive.
            auto st = fs::symlink_status(path, ec);
            if (ec) return tl::unexpected(os_error("cannot remove " + path.string(), ec.value()));
            if (rec && fs::is_directory(st)) {
                fs::remove_all(path, ec);  // links inside are removed, never followed
            } else {
                // Without recursive, or for anything that is not a folder, only one entry is
                // removed, and a non-empty folder then fails.
                fs::remove(path, ec);
            }
            if (ec) return tl::unexpected(os_error("cannot remove " + path.string(), ec.value()));
            return Json();
        });
    });
    c["mkdir"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "mkdir", PATH, true, err);
        if (!path) return respond(err);
        const Json o = a.value("options", Json::object());
        auto recursive = opt_arg<bool>(o, "recursive");
        auto mode = opt_arg<uint32_t>(o, "mode");
        if (!recursive) return respond(bad_args("mkdir", "recursive", recursive.error()));
        if (!mode) return respond(bad_args("mkdir", "mode", mode.error()));
        run(respond,
            [path = *path, rec = recursive->value_or(false), mode = mode->value_or(0777)]() -> Out {
                if (rec) {
                    std::error_code ec;
                    // With recursive, an existing folder is success, the parents are created
                    // first, and EEXIST from the final mkdir is tolerated. Without recursive, an
                    // existing path fails.
                    if (fs::is_directory(path, ec)) return Json();
                    fs::create_directories(path.parent_path(), ec);
                    if (ec)
                        return tl::unexpected(
                            os_error("cannot create " + path.parent_path().string(), ec.value()));
                }
                if (::mkdir(path.c_str(), mode_t(mode & PERMISSION_BITS)) != 0 &&
                    !(rec && errno == EEXIST))
                    return tl::unexpected(os_error("cannot create " + path.string(), errno));
                return Json();
            });
    });
    c["read_dir"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "read_dir", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path]() -> Out {
            std::error_code ec;
            Json out = Json::array();
            for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                std::error_code e2;
                // Each entry's own status is used, so a link reports isSymlink rather than its
                // target's kind. A status error is ignored and leaves all three flags false.
                auto st = it->symlink_status(e2);
                out.push_back({{"name", it->path().filename().string()},
                               {"isDirectory", fs::is_directory(st)},
                               {"isFile", fs::is_regular_file(st)},
                               {"isSymlink", fs::is_symlink(st)}});
            }
            if (ec)
                return tl::unexpected(
                    os_error("cannot read the folder " + path.string(), ec.value()));
            return out;
        });
    });
    c["exists"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "exists", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path]() -> Out {
            struct stat st {};
            // stat follows links, so a dangling link answers false; any other failure, including a
            // permission error, also gives false.
            return Json(::stat(path.c_str(), &st) == 0);
        });
    });
    c["stat"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "stat", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path] { return stat_of(path, true); });
    });
    c["lstat"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "lstat", PATH, false, err);
        if (!path) return respond(err);
        run(respond, [path = *path] { return stat_of(path, false); });
    });
    c["size"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "size", PATH, true, err);
        if (!path) return respond(err);
        // A folder answers the total of the files below it, anything else its own size.
        run(respond, [path = *path] { return total_size(path); });
    });
    c["truncate"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "truncate", PATH, true, err);
        if (!path) return respond(err);
        auto len = opt_arg<uint64_t>(a, "len");
        if (!len) return respond(bad_args("truncate", "len", len.error()));
        // len defaults to 0, which empties the file; a len past the end extends the file with
        // zeros.
        run(respond, [path = *path, len = len->value_or(0)]() -> Out {
            if (::truncate(path.c_str(), off_t(len)) != 0)
                return tl::unexpected(os_error("cannot truncate " + path.string(), errno));
            return Json();
        });
    });
    c["create"] = command([](const Json& a, const CallContext& ctx, Responder& respond) {
        Answer err;
        auto path = input_path(ctx, a, "create", PATH, true, err);
        if (!path) return respond(err);
        run(respond, [path = *path, app = ctx.app, window = ctx.window]() -> Out {
            auto h = std::make_shared<FileHandle>();
            // O_TRUNC empties an existing file and O_NOFOLLOW refuses a link at the end. The
            // handle is opened for both reading and writing.
            h->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (h->fd < 0) return tl::unexpected(os_error("cannot create " + path.string(), errno));
            return Json(add_resource(app, window, h));
        });
    });
    // Each operation runs on the runtime with the handle's mutex held, so operations on one handle
    // never overlap.
    auto with_handle = [](const char* cmd, std::function<Out(FileHandle&, const Json&)> op) {
        return resource_command<FileHandle>(cmd, [op](std::shared_ptr<FileHandle> h, ResourceId,
                                                      Json a, CallContext, Responder respond) {
            run(respond, [h, op, a] {
                std::lock_guard lock(h->mutex);
                return op(*h, a);
            });
        });
    };
    c["write"] = with_handle("write", [](FileHandle& h, const Json& a) -> Out {
        auto data = bytes_of(a.value("data", Json()), "data", "write");
        if (!data) return tl::unexpected(data.error().message);
        std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        if (auto st = tavori::write_all(h.fd, bytes); !st)
            return tl::unexpected(os_error("cannot write", st.error().code));
        // Answers the number of bytes given, since write_all succeeded only after writing them
        // all.
        return Json(data->size());
    });
    c["fstat"] = with_handle("fstat", [](FileHandle& h, const Json&) -> Out {
        struct stat st {};
        if (::fstat(h.fd, &st) != 0)
            return tl::unexpected(os_error("cannot read the status", errno));
        return file_info(st);
    });
    c["ftruncate"] = with_handle("ftruncate", [](FileHandle& h, const Json& a) -> Out {
        auto len = opt_arg<uint64_t>(a, "len");
        if (!len) return tl::unexpected(arg_error("ftruncate", "len", len.error()).message);
        // len defaults to 0, which empties the file behind the handle.
        if (::ftruncate(h.fd, off_t(len->value_or(0))) != 0)
            return tl::unexpected(os_error("cannot truncate", errno));
        return Json();
    });
    return p;
}

}  // namespace host
