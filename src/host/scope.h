#pragma once
// Wildcard patterns over paths and labels, and path variables in scope patterns.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace host {

// "*" and "?" stay within one component and never match a leading "." of a component;
// a component that is exactly "**" matches any number of components (none with a
// leading "."). Both sides are split on "/"; empty components are ignored.
[[nodiscard]] bool glob_match_path(std::string_view pattern, std::string_view path);

// Labels have no components: "*" matches any run of characters.
[[nodiscard]] bool glob_match_label(std::string_view pattern, std::string_view label);

// Replaces a leading "$NAME" by resolve(NAME) and normalises the result lexically
// ("/a/b/../c" -> "/a/c"). A pattern without a variable is returned as given.
using VariableResolver = std::function<tavori::Result<std::filesystem::path>(std::string_view)>;
[[nodiscard]] tavori::Result<std::string> expand_pattern(std::string_view pattern,
                                                         const VariableResolver& resolve);

// True when the path matches one of allow and none of deny (patterns already expanded).
[[nodiscard]] bool scope_admits(const std::vector<std::string>& allow,
                                const std::vector<std::string>& deny, std::string_view path);

}  // namespace host
