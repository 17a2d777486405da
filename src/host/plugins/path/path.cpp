/*
 * Implements the "path" plugin: lexical path commands (normalize, join, resolve, dirname, extname,
 * basename, is_absolute) and resolution of the application's named base folders. Each command body
 * is a synchronous function from JSON arguments to an Answer, and command() adapts it to the
 * plugin interface by answering at once. Every path result passes through normalize_path, so
 * callers get one lexical form: no "." or ".." parts and no trailing slash. Base folder names map
 * to path variables through BASE_DIRS, and the variables are resolved by resolve_path_variable.
 */
#include "host/plugins/path/path.h"

#include <unistd.h>

#include "host/args.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Bridge base-folder names and their path variables. The lookup is a linear scan, and names must
// match exactly, including case.
constexpr std::pair<std::string_view, std::string_view> BASE_DIRS[] = {
    {"AppData", "$APPDATA"},
    {"AppLocalData", "$APPLOCALDATA"},
    {"Document", "$DOCUMENT"},
    {"Resource", "$RESOURCE"},
    {"AppLog", "$APPLOG"}};

// Reads a required non-empty string argument. A wrong type reports the parse error from opt_arg,
// while an absent or empty value reports the missing key. On failure the ready answer is left in
// err, and the returned failure carries no message.
Result<std::string> string_arg(const Json& args, const char* cmd, const char* key, Answer& err) {
    auto v = opt_arg<std::string>(args, key);
    if (!v || !*v) {
        err = bad_args(cmd, key, v ? "missing required key " + std::string(key) : v.error());
        return tavori::fail("");
    }
    return **v;
}

// Accepts only an array made entirely of strings. The loop stops at the first non-string, so the
// size check then fails and the whole list is refused. An empty array passes and yields an empty
// list.
Result<std::vector<std::string>> paths_arg(const Json& args, const char* cmd, Answer& err) {
    auto it = args.find("paths");
    std::vector<std::string> out;
    if (it != args.end() && it->is_array()) {
        for (const auto& p : *it) {
            if (!p.is_string()) break;
            out.push_back(p.get<std::string>());
        }
        if (out.size() == it->size()) return out;
    }
    err = bad_args(cmd, "paths", "expected a list of strings");
    return tavori::fail("");
}

using Body = std::function<Answer(const Json&, const CallContext&)>;

// Wraps a synchronous body so that its answer is sent through the responder before the command
// returns.
PluginCommand command(Body body) {
    return [body](Json args, CallContext ctx, Responder respond) { respond(body(args, ctx)); };
}

}  // namespace

std::optional<std::string_view> base_dir_variable(std::string_view name) {
    for (const auto& [n, v] : BASE_DIRS)
        if (n == name) return v;
    return std::nullopt;
}

// Unknown names fail with a message naming them; known names are resolved against this app's
// variables.
Result<fs::path> base_directory(const App& app, std::string_view name) {
    auto var = base_dir_variable(name);
    if (!var) return tavori::fail("unknown base directory " + std::string(name));
    return resolve_path_variable(app, *var);
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) return ".";
    // Example: "a/./b/../c/" becomes "a/c/" through lexically_normal, and the loop then strips the
    // trailing slash to give "a/c". Stripping stops at one character, so "/" stays "/".
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

Plugin path_plugin() {
    Plugin p;
    p.name = "path";
    p.commands["resolve_directory"] =
        command([](const Json& args, const CallContext& ctx) -> Answer {
            auto dir = opt_arg<std::string>(args, "directory");
            if (!dir || !*dir)
                return bad_args("resolve_directory", "directory", "expected a base directory name");
            auto base = base_directory(ctx.app, **dir);
            if (!base) return bad_args("resolve_directory", "directory", base.error().message);
            auto sub = opt_arg<std::string>(args, "path");
            if (!sub) return bad_args("resolve_directory", "path", sub.error());
            fs::path out = *base;
            // An absent or empty "path" answers the base folder itself. An absolute one is refused
            // so the result cannot leave the base.
            if (*sub && !(*sub)->empty()) {
                if (fs::path(**sub).is_absolute())
                    return bad_args("resolve_directory", "path", "expected a relative path");
                out /= **sub;
            }
            return answer_value(Json(normalize_path(out.string())));
        });
    p.commands["resolve"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto paths = paths_arg(args, "resolve", err);
        if (!paths) return err;
        std::error_code ec;
        // The working folder is the starting point, so relative parts are resolved against it.
        fs::path out = fs::current_path(ec);
        if (ec) return answer_error(Json("cannot read the working folder: " + ec.message()));
        for (const auto& s : *paths) out /= s;  // an absolute part replaces what came before
        return answer_value(Json(normalize_path(out.string())));
    });
    p.commands["normalize"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto path = opt_arg<std::string>(args, "path");
        if (!path) return bad_args("normalize", "path", path.error());
        return answer_value(Json(normalize_path(path->value_or(""))));
    });
    p.commands["join"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto paths = paths_arg(args, "join", err);
        if (!paths) return err;
        std::string joined;
        for (const auto& s : *paths) {
            // Empty parts are skipped, so join(["a", "", "b"]) gives "a/b", and a part that
            // already ends in "/" gets no second slash.
            if (s.empty()) continue;
            if (!joined.empty() && joined.back() != '/') joined += '/';
            joined += s;  // plain joining, as text: an absolute part does not reset
        }
        return answer_value(Json(normalize_path(joined)));
    });
    p.commands["dirname"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto path = string_arg(args, "dirname", "path", err);
        if (!path) return err;
        fs::path n(normalize_path(*path));
        // Refuses "/" (no relative part) and single names such as "a", whose parent is empty. "/a"
        // gives "/" and "a/b" gives "a".
        if (!n.has_relative_path() || !n.has_parent_path() || n.parent_path().empty())
            return answer_error(Json("cannot get the parent folder of " + *path));
        return answer_value(Json(n.parent_path().string()));
    });
    p.commands["extname"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto path = string_arg(args, "extname", "path", err);
        if (!path) return err;
        std::string ext = fs::path(normalize_path(*path)).extension().string();
        // An extension of "" or a lone "." fails. Per std::filesystem a leading-dot name such as
        // ".bashrc" has no extension, so it fails too. "x.tar.gz" gives "gz".
        if (ext.size() < 2) return answer_error(Json("cannot get the extension of " + *path));
        return answer_value(Json(ext.substr(1)));
    });
    p.commands["basename"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto path = string_arg(args, "basename", "path", err);
        if (!path) return err;
        auto ext = opt_arg<std::string>(args, "ext");
        if (!ext) return bad_args("basename", "ext", ext.error());
        fs::path n(normalize_path(*path));
        if (!n.has_relative_path())
            return answer_error(Json("cannot get the base name of " + *path));
        std::string name = n.filename().string();
        // The suffix is removed only when the name is longer than it: "b.txt" with ext ".txt"
        // gives "b", but "txt" with ext "txt" stays "txt".
        if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
            name.resize(name.size() - (*ext)->size());
        return answer_value(Json(name));
    });
    p.commands["is_absolute"] = command([](const Json& args, const CallContext&) -> Answer {
        Answer err;
        auto path = string_arg(args, "is_absolute", "path", err);
        if (!path) return err;
        // Checked on the given text as is, without normalizing.
        return answer_value(Json(fs::path(*path).is_absolute()));
    });
    return p;
}

}  // namespace host
