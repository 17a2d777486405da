/*
 * Matches slash-separated glob patterns against paths by splitting both into non-empty components
 * and walking them recursively, with "**" spanning whole components and "*" or "?" handled inside
 * one component by a backtracking scan. expand_pattern turns a leading variable into a base folder
 * through the resolver before matching, and scope_admits requires an allow hit and no deny hit.
 */
#include "host/scope.h"

#include <algorithm>

namespace host {
namespace {

// Empty pieces are skipped, so "/a//b/" gives {"a","b"}; the loop runs up to i == size so a last
// piece without a trailing slash is kept.
std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Classic backtracking match of "*" and "?" within one component.
bool match_component(std::string_view p, std::string_view s, bool literal_leading_dot) {
    // A hidden component such as ".cache" is matched only by a pattern that itself starts with
    // "."; "*" or "?" never take it.
    if (literal_leading_dot && !s.empty() && s[0] == '.' && (p.empty() || p[0] != '.')) {
        return false;
    }
    // star is the last '*' seen and mark the input position it absorbs up to. On a mismatch the
    // star takes one more character: "a*c" against "abc" records the star at si 1, fails 'c'
    // against 'b', moves mark to 2 and then matches 'c'.
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool match_components(const std::vector<std::string_view>& p, size_t pi,
                      const std::vector<std::string_view>& s, size_t si) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == "**") {
        // Zero or more components, none of them hidden.
        for (size_t k = si;; ++k) {
            if (match_components(p, pi + 1, s, k)) return true;
            // front() is defined because components never yields an empty piece; "**" stops before
            // a hidden component or the end.
            if (k == s.size() || s[k].front() == '.') return false;
        }
    }
    if (si == s.size()) return false;
    return match_component(p[pi], s[si], true) && match_components(p, pi + 1, s, si + 1);
}

}  // namespace

bool glob_match_path(std::string_view pattern, std::string_view path) {
    return match_components(components(pattern), 0, components(path), 0);
}

bool glob_match_label(std::string_view pattern, std::string_view label) {
    return match_component(pattern, label, false);
}

tavori::Result<std::string> expand_pattern(std::string_view pattern,
                                           const VariableResolver& resolve) {
    // A pattern not starting with '$' is returned unchanged and is not normalised.
    if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
    size_t end = pattern.find('/');
    std::string_view var = pattern.substr(0, end);
    auto base = resolve(var);
    if (!base) return tl::unexpected(base.error());
    std::string rest = end == std::string_view::npos ? "" : std::string(pattern.substr(end));
    // Normalise only the ".." and "." that sit next to real folders; wildcards are kept.
    std::filesystem::path joined = std::filesystem::path(base->string() + rest).lexically_normal();
    std::string out = joined.string();
    // Drops a trailing "/" left by normalising, but keeps a bare "/".
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool scope_admits(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                  std::string_view path) {
    auto hit = [&](const std::string& p) { return glob_match_path(p, path); };
    return std::any_of(allow.begin(), allow.end(), hit) &&
           std::none_of(deny.begin(), deny.end(), hit);
}

}  // namespace host
