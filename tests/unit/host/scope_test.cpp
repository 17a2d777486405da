/*
 * Checks the host's scope matching: path globs matched component by component, label globs,
 * expansion of a leading variable into a normalised path, and the allow/deny decision built on
 * them. Each test feeds fixed strings to one free function and compares the result, so a changed
 * matching rule shows up as a single failing row.
 */
#include "host/scope.h"

#include <gtest/gtest.h>

namespace {

TEST(GlobMatchPath, Table) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"**", "/home/u/file.txt", true},
        {"**", "/home/u/.ssh/id_rsa", false},  // ** never enters a hidden folder
        {"/home/u/*", "/home/u/a.txt", true},
        {"/home/u/*", "/home/u/a/b.txt", false},  // * stays in one component
        {"/home/u/*", "/home/u/.hidden", false},  // nor matches a leading dot
        {"/home/u/.*", "/home/u/.hidden", true},
        {"/home/u/*.key", "/home/u/.ssh/x.key", false},
        {"/home/u/**", "/home/u", true},
        {"/home/u/**", "/home/u/a/b/c", true},
        {"/home/u/**", "/home/uu/a", false},
        {"/home/u", "/home/u", true},
        {"/home/u", "/home/u/a", false},
        {"/home/u/Data/*", "/home/u/Data/x", true},
        {"/home/u/Data/*", "/home/u/Data/x/y", false},
        {"/a/?.txt", "/a/b.txt", true},
        {"/a/?.txt", "/a/bc.txt", false},
        {"/a/*b*c", "/a/xxbyyc", true},
    };
    // Streaming the pattern and path into the failure message names the exact row that broke.
    for (const auto& c : cases)
        EXPECT_EQ(host::glob_match_path(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(GlobMatchLabel, StarMatchesAnyLabel) {
    EXPECT_TRUE(host::glob_match_label("*", "main"));
    // A lone star also matches the empty label.
    EXPECT_TRUE(host::glob_match_label("*", ""));
    EXPECT_TRUE(host::glob_match_label("ma*", "main"));
    EXPECT_FALSE(host::glob_match_label("main", "main2"));
}

TEST(ExpandPattern, VariablesAndNormalisation) {
    // The resolver knows two variables and fails for any other, so the last expectation checks
    // that one failed lookup makes the whole expansion fail.
    host::VariableResolver resolve =
        [](std::string_view v) -> tavori::Result<std::filesystem::path> {
        if (v == "$APPDATA") return std::filesystem::path("/d/app");
        if (v == "$RESOURCE") return std::filesystem::path("/opt/tavori/bin");
        return tavori::fail("unknown");
    };
    EXPECT_EQ(host::expand_pattern("$APPDATA/**", resolve).value(), "/d/app/**");
    EXPECT_EQ(host::expand_pattern("$RESOURCE/../**", resolve).value(), "/opt/tavori/**");
    EXPECT_EQ(host::expand_pattern("$APPDATA", resolve).value(), "/d/app");
    EXPECT_EQ(host::expand_pattern("**", resolve).value(), "**");
    EXPECT_FALSE(host::expand_pattern("$NOPE/x", resolve).has_value());
}

// A path on the deny list is refused even though an allow pattern covers it, and with no allow
// patterns nothing is admitted.
TEST(ScopeAdmits, DenyWins) {
    EXPECT_TRUE(host::scope_admits({"/a/**"}, {}, "/a/b"));
    EXPECT_FALSE(host::scope_admits({"/a/**"}, {"/a/secret"}, "/a/secret"));
    EXPECT_FALSE(host::scope_admits({}, {}, "/a"));
}

}  // namespace
