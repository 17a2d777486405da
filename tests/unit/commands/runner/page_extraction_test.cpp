/*
 * Tests that extract_page_values pulls the room object and the user's unique id out of page text
 * in which every JSON quote is escaped as \", that page_marks_ended spots the ended-stream shape,
 * and that room_text turns an escaped room into plain JSON text. The ended flag chooses which
 * object is taken, so a caller tests the page with page_marks_ended first and passes that result
 * on, as the large-page case does.
 */
#include "commands/runner/page_extraction.h"

#include <gtest/gtest.h>

namespace tavori {
namespace {

// Page data as it sits in a script string: every quote written as \".
const std::string LIVE =
    R"(<script>self.__pace_f.push([1,"{\"state\":{\"roomStore\":{\"roomInfo\":{\"room\":{\"id_str\":\"7380\",\"status\":2,\"title\":\"a\\u0026b\"},\"toolbar_data\":{\"x\":1}},\"user_unique_id\":\"7381234\"}}"])</script>)";

TEST(PageExtraction, LivePageGivesRoomAndUniqueId) {
    ASSERT_FALSE(page_marks_ended(LIVE));
    auto values = extract_page_values(LIVE, false);
    ASSERT_TRUE(values) << values.error().message;
    // The room keeps its escapes: it runs from the brace after room\": up to the brace before
    // ,\"toolbar_data.
    EXPECT_EQ(values->room, R"({\"id_str\":\"7380\",\"status\":2,\"title\":\"a\\u0026b\"})");
    EXPECT_EQ(values->unique_id, "7381234");
    EXPECT_EQ(room_text(values->room), R"({"id_str":"7380","status":2,"title":"a\\u0026b"}})");
}

TEST(PageExtraction, LeftmostLazyMatchesWithinOneLine) {
    // The first of two rooms, up to the first toolbar_data after it.
    const std::string two =
        R"(roomInfo\":{\"room\":{\"n\":1},\"toolbar_data\" roomInfo\":{\"room\":{\"n\":2},\"toolbar_data\" user_unique_id\":\"u1\"} user_unique_id\":\"u2\"})";
    // Both searches take their leftmost match and stop at the first end marker after it, giving
    // room n 1 and id u1 rather than the second set.
    auto values = extract_page_values(two, false);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->room, R"({\"n\":1})");
    EXPECT_EQ(values->unique_id, "u1");
    // A room broken over two lines is not matched.
    const std::string broken =
        "roomInfo\\\":{\\\"room\\\":{\\\"n\\\":\n1},\\\"toolbar_data\\\" "
        "user_unique_id\\\":\\\"u\\\"}";
    EXPECT_FALSE(extract_page_values(broken, false));
}

TEST(PageExtraction, EachSearchMustMatch) {
    const std::string room_only = R"(roomInfo\":{\"room\":{},\"toolbar_data\")";
    const std::string id_only = R"(user_unique_id\":\"u\"})";
    EXPECT_FALSE(extract_page_values(room_only, false));
    EXPECT_FALSE(extract_page_values(id_only, false));
    EXPECT_FALSE(extract_page_values("", false));
    EXPECT_FALSE(page_marks_ended(""));
    EXPECT_FALSE(extract_page_values("<html>验证码</html>", true));
}

TEST(PageExtraction, EndedPageTakesTheStreamer) {
    const std::string ended =
        R"({\"x\":{\"status\":4},\"anchor\":{\"id_str\":\"99\",\"nickname\":\"主播\"},\"open_id_str\":\"o\",\"user_unique_id\":\"777\"})";
    ASSERT_TRUE(page_marks_ended(ended));
    // Only the escaped form with no blank before the 4 counts, and a 3 is no end; the next check
    // shows nothing is required after the 4, so 42 counts too.
    EXPECT_FALSE(page_marks_ended(R"(\"status\": 4 status":4 status\":3)"));
    EXPECT_TRUE(page_marks_ended(R"(status\":42)"));
    auto values = extract_page_values(ended, true);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->room, R"({\"id_str\":\"99\",\"nickname\":\"主播\"})");
    // An ended page yields the streamer's anchor object as the room and an empty unique id, even
    // though user_unique_id is present.
    EXPECT_EQ(values->unique_id, "");
}

TEST(PageExtraction, RoomTextCollapsesOnlyEscapedQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "}"},
        {"{}", "{}}"},
        {R"(\"a\")", R"("a"})"},
        {R"(\\")", R"(\"})"},
        {R"(\n\u0026\/)", R"(\n\u0026\/})"},
        {R"(\)", R"(\})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(room_text(in), out) << in;
}

TEST(PageExtraction, LargePageWithTheDataAtTheEnd) {
    // 20 << 20 is 20,971,520 bytes of x with a newline every 1000 bytes, so the page data shares
    // the last line with the trailing run of x.
    std::string page(20 << 20, 'x');
    for (size_t i = 1000; i < page.size(); i += 1000) page[i] = '\n';
    page += LIVE;
    auto values = extract_page_values(page, page_marks_ended(page));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->unique_id, "7381234");
}

}  // namespace
}  // namespace tavori
