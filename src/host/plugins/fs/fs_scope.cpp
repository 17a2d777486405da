/*
 * Builds the file-system scope from allow and deny lists and checks absolute paths against it.
 * make_fs_scope expands each entry's pattern with a resolver whose folders are first put in real
 * form, so both the patterns and the checked paths speak of symlink-free locations. scoped_path
 * then makes the path normal, resolves its links and asks scope_admits whether the result is
 * allowed.
 */
#include "host/plugins/fs/fs_scope.h"

namespace host {
namespace fs = std::filesystem;

namespace {

fs::path real_form(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    // If the path cannot be made canonical, the input is kept unchanged rather than failing, so
    // the scope check still runs on it.
    return ec ? p : r;
}

std::string without_trailing_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void add_patterns(const std::vector<Json>& entries, std::vector<std::string>& out,
                  const VariableResolver& resolve) {
    // The variable's folder may itself be reached through a link; match against its real form.
    VariableResolver real = [&](std::string_view v) -> Result<fs::path> {
        auto p = resolve(v);
        if (!p) return p;
        return real_form(*p);
    };
    for (const auto& e : entries) {
        std::string pattern;
        if (e.is_string())
            pattern = e.get<std::string>();
        else if (e.is_object() && e.contains("path") && e["path"].is_string())
            pattern = e["path"].get<std::string>();
        else
            continue;
        if (auto x = expand_pattern(pattern, real)) out.push_back(*x);
    }
}

}  // namespace

FsScope make_fs_scope(const ScopeLists& lists, const VariableResolver& resolve) {
    FsScope s;
    add_patterns(lists.allow, s.allow, resolve);
    add_patterns(lists.deny, s.deny, resolve);
    return s;
}

Result<fs::path> scoped_path(const FsScope& scope, const fs::path& path, bool follow_last) {
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos)
        return tavori::fail("forbidden path: " + path.string());
    fs::path n(without_trailing_slash(path.lexically_normal().string()));
    fs::path real;
    if (follow_last || !n.has_relative_path()) {
        real = real_form(n);
    } else {
        // With follow_last off, a symlink in the last place is judged by where it sits and not
        // where it points: only the parent is resolved, and the name is appended as written.
        real = real_form(n.parent_path()) / n.filename();
    }
    real = fs::path(without_trailing_slash(real.lexically_normal().string()));
    if (!scope_admits(scope.allow, scope.deny, real.string()))
        return tavori::fail("forbidden path: " + path.string(), EACCES);
    return real;
}

}  // namespace host
