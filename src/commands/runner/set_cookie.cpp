/*
 * Reads only the name=value pair of a Set-Cookie value. The text before the first ';' is split at
 * its first '=', both sides lose surrounding spaces and tabs, and everything after that ';' is
 * ignored.
 */
#include "commands/runner/set_cookie.h"

#include "common/text.h"

namespace tavori {

namespace {

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<SetCookie> parse_set_cookie(std::string_view value) {
    if (!is_valid_utf8(value)) return std::nullopt;
    const std::string_view pair = value.substr(0, value.find(';'));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_wsp(pair.substr(0, eq));
    if (name.empty()) return std::nullopt;
    // Example: " sid = a=b ; Path=/" gives name "sid" and value "a=b". An empty value, as in "a=",
    // is kept.
    return SetCookie{std::string(name), std::string(trim_wsp(pair.substr(eq + 1)))};
}

}  // namespace tavori
