/*
 * Tests splitting a text into its non-blank lines and rendering a line template, where a [a|b]
 * group picks one alternative and the {time} and {dateTime} placeholders take the clock.
 * TemplateSources bundles a picker, called with each group's number of alternatives, and a clock.
 * fixed_sources scripts both, so the render cases can check the chosen text and the group sizes in
 * text order, while the statistical and format tests use the default sources.
 */
#include "http_server/prepared_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tavori {
namespace {

using Lines = std::vector<std::string>;

TEST(PreparedLines, CandidateList) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // Only "\n" or "\r\n" ends a line, so a lone "\r" stays part of its line and "a\r\r\n" keeps
    // one "\r". Lines made only of white space, Unicode kinds included, are dropped, but kept
    // lines are not trimmed.
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb", {"a\rb"}},
        {"b\r", {"b\r"}},  // no "\n" follows, so the "\r" is the line's own
        {"\n\r\n  \t\n\u3000\n", {}},
        {"", {}},
        {"  a  \n", {"  a  "}},
        {"x\nx\n", {"x", "x"}},
        {"\xEF\xBB\xBF\nb", {"\xEF\xBB\xBF", "b"}},  // the BOM is not white space
        {"\xC2\x85\n\xE2\x80\xA8\n\xC2\xA0z", {"\xC2\xA0z"}},
        {"a\n\n\nb", {"a", "b"}},
    };
    // Duplicates are kept, since "x\nx\n" gives both lines.
    for (const auto& c : cases) EXPECT_EQ(collect_non_blank_lines(c.text), c.lines) << c.text;
}

TEST(PreparedLines, NextNonBlankLineSteps) {
    std::string text = "\n one\n\n two";
    // pos is an in/out cursor; once it reaches the end it stays there, so every later call returns
    // nullopt.
    size_t pos = 0;
    EXPECT_EQ(next_non_blank_line(text, pos), " one");
    EXPECT_EQ(next_non_blank_line(text, pos), " two");
    EXPECT_EQ(next_non_blank_line(text, pos), std::nullopt);
    EXPECT_EQ(next_non_blank_line(text, pos), std::nullopt);
}

// A fixed clock: 2025-03-07 09:05 on the first read, 09:06 on the next.
TemplateSources fixed_sources(std::vector<size_t> picks, std::vector<size_t>* sizes = nullptr) {
    // The picks and the read count sit behind shared_ptr because the lambdas are copied into
    // TemplateSources and must keep consuming the same state; once the picks are used up the
    // picker returns 0.
    auto queue = std::make_shared<std::vector<size_t>>(std::move(picks));
    auto reads = std::make_shared<int>(0);
    return TemplateSources{
        [queue, sizes](size_t n) {
            // Records each group size so the cases can check how many alternatives every group was
            // seen to have.
            if (sizes) sizes->push_back(n);
            size_t i = queue->empty() ? 0 : queue->front();
            if (!queue->empty()) queue->erase(queue->begin());
            return i;
        },
        [reads] {
            std::tm t{};
            // std::tm counts years from 1900 and months from 0.
            t.tm_year = 125;
            t.tm_mon = 2;
            t.tm_mday = 7;
            t.tm_hour = 9;
            // The minute goes up by one per read, so the outputs show reads: {time} always shows
            // the first read and {dateTime} the second, even when only {dateTime} appears.
            t.tm_min = 5 + (*reads)++;
            return t;
        },
    };
}

TEST(LineTemplate, FixedChoicesAndClock) {
    struct Case {
        std::string line;
        std::vector<size_t> picks;
        std::string result;
        std::vector<size_t> sizes;  // alternatives per group, in text order
    };
    const Case cases[] = {
        {"", {}, "", {}},
        {"  plain text \t", {}, "plain text", {}},
        {"[]", {0}, "", {1}},
        {"[|]", {1}, "", {2}},
        {"[ ]", {0}, "", {1}},
        {"[欢迎]", {0}, "欢迎", {1}},
        {"[a|b|c]", {2}, "c", {3}},
        {"[a||b]", {1}, "", {3}},
        {"[ a | b ]x", {1}, "bx", {2}},
        {"[a|b][c|d]", {1, 0}, "bc", {2, 2}},
        {"[abc", {}, "[abc", {}},
        {"abc]", {}, "abc]", {}},
        {"a|b", {}, "a|b", {}},
        {"[a|[b|c]]", {1}, "[b]", {3}},
        {"[a|[b|c]]", {2}, "c]", {3}},
        {"[$1]", {0}, "$1", {1}},
        {"[a\\1|x]", {0}, "a\\1", {2}},
        {"[[x]|y]", {0}, "[x|y]", {1}},  // the result is not scanned again
        {"现在是{time}", {}, "现在是09:05", {}},
        {"{time}{time}", {}, "09:0509:05", {}},
        {"{dateTime}", {}, "2025-03-07 09:06", {}},  // the second clock read
        {"{time} {dateTime}", {}, "09:05 2025-03-07 09:06", {}},
        {"[{time}|{dateTime}]", {1}, "2025-03-07 09:06", {2}},
        {"{ti[me}]", {0}, "09:05", {1}},
        {"{Time} {datetime} { time}", {}, "{Time} {datetime} { time}", {}},
        {"[|你好] 大家", {0}, "大家", {2}},
        {"[a\nb|c]", {0}, "a\nb", {2}},
        {"\u3000[x]\u3000", {0}, "x", {1}},
        {"\xEF\xBB\xBF[x]", {0}, "\xEF\xBB\xBFx", {1}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> sizes;
        EXPECT_EQ(render_text_template(c.line, fixed_sources(c.picks, &sizes)), c.result) << c.line;
        EXPECT_EQ(sizes, c.sizes) << c.line;
    }
}

// Thread generator: 30000 draws; a fair pick lands within 5 sigma of n/3 (p ~ 1e-6).
TEST(LineTemplate, UniformByPosition) {
    const int n = 30000;
    std::map<std::string, int> counts;
    // A pick is by position, so "a" written twice gets two chances in three.
    for (int i = 0; i < n; ++i) ++counts[render_text_template("[a|a|b]")];
    EXPECT_EQ(counts.size(), 2u);
    // Binomial sigma is sqrt(30000 * 1/3 * 2/3), about 81.6, so "b" must land within about 408 of
    // 10000.
    const double sigma = std::sqrt(n * (1.0 / 3) * (2.0 / 3));
    EXPECT_NEAR(counts["b"], n / 3.0, 5 * sigma);
    EXPECT_NEAR(counts["a"], 2 * n / 3.0, 5 * sigma);

    std::map<std::string, int> pairs;
    // The two groups are picked on their own, so each of the four pairs should come near 8000 / 4
    // = 2000, with sigma about 38.7.
    for (int i = 0; i < 8000; ++i) ++pairs[render_text_template("[a|b][c|d]")];
    EXPECT_EQ(pairs.size(), 4u);
    for (const auto& [text, count] : pairs)
        EXPECT_NEAR(count, 2000, 5 * std::sqrt(8000 * 0.25 * 0.75)) << text;
}

TEST(LineTemplate, RealClockFormat) {
    std::string out = render_text_template("{time}|{dateTime}");
    // "HH:MM" is 5 characters, "|" is 1 and "YYYY-MM-DD HH:MM" is 16; index 2 is the time's colon
    // and index 10 is the first dash of the date, which starts at 6.
    ASSERT_EQ(out.size(), 5 + 1 + 16) << out;
    EXPECT_EQ(out[2], ':');
    EXPECT_EQ(out[10], '-');
}

}  // namespace
}  // namespace tavori
