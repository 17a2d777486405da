/*
 * Checks that parse_json and parse_ordered_json give a discarded value, instead of failing, once
 * nesting goes past JSON_MAX_DEPTH. Input exactly at the bound still parses and keeps every member
 * in order. Two helpers build nested arrays or objects of a chosen depth.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tavori {
namespace {

// Opening brackets, then as many closing ones: arrays(3) gives "[[[]]]", which is depth 3.
std::string arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Nests depth one-key objects around the number 1: objects(2) gives {"a":{"a":1}}, which is depth
// 2.
std::string objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
}

TEST(ParseJson, NestingBeyondTheBoundIsUnparsable) {
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {arrays(JSON_MAX_DEPTH), true},
        {arrays(JSON_MAX_DEPTH + 1), false},
        {objects(JSON_MAX_DEPTH), true},
        {objects(JSON_MAX_DEPTH + 1), false},
        {"{\"k\":" + arrays(JSON_MAX_DEPTH - 1) + "}", true},
        {"[1,{\"x\":" + arrays(JSON_MAX_DEPTH) + "}]", false},  // deep inside, not at the top
        {arrays(1'000'000), false},                             // used to overflow the stack
        {"\"" + std::string(100'000, '[') + "\"", true},        // brackets in a string are text
        {"[1,2", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters are printed, so a failing million-bracket case stays
        // readable.
        EXPECT_EQ(!parse_json(c.text).is_discarded(), c.parses) << c.text.substr(0, 40);
        EXPECT_EQ(!parse_ordered_json(c.text).is_discarded(), c.parses) << c.text.substr(0, 40);
    }
}

TEST(ParseJson, ValuesWithinTheBoundAreWhole) {
    auto j = parse_ordered_json(R"({"b":[1,{"c":null}],"a":"x"})");
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j.dump(), R"({"b":[1,{"c":null}],"a":"x"})");  // nothing dropped, order kept
    auto deep = parse_json(arrays(JSON_MAX_DEPTH));
    EXPECT_EQ(deep.dump(), arrays(JSON_MAX_DEPTH));
}

}  // namespace
}  // namespace tavori
