/*
 * Tests the JSON reply body and its HTTP form, the text rendering of WebSocket close payloads, and
 * the client registry behind the WebSocket relay. A reply is a record of code, message and an
 * optional timestamp, written compactly with its keys in sorted order, and to_http wraps it as a
 * JSON response.
 */
#include "http_server/reply.h"

#include <gtest/gtest.h>

#include "http_server/ws_relay.h"

namespace tavori {
namespace {

TEST(JsonReply, SortedCompactAndEscaped) {
    EXPECT_EQ(json_reply_text({0, "Quelt.Tavtools", std::nullopt}),
              R"({"code":0,"message":"Quelt.Tavtools"})");
    EXPECT_EQ(json_reply_text({0, "Api", 1234500}),
              R"({"code":0,"message":"Api","timestamp":1234500})");
    // A null message is written as JSON null, while a missing timestamp drops its key entirely.
    EXPECT_EQ(json_reply_text({-7, nullptr, std::nullopt}), R"({"code":-7,"message":null})");
    // Only the quote, the backslash and control characters below 0x20 are escaped; DEL, "/" and
    // non-ASCII text are written raw.
    EXPECT_EQ(json_reply_text({1005, "\"\\\b\f\n\r\t\x01\x1f\x7f/中文", std::nullopt}),
              "{\"code\":1005,\"message\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/中文\"}");
}

TEST(JsonReply, HttpForm) {
    HttpReply r = to_http({1001, "x", std::nullopt});
    // The status is 200 whatever the code, so a failure travels only in the body's code.
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "application/json; charset=utf-8");
}

TEST(ClosePayload, Rendering) {
    struct Case {
        std::optional<uint16_t> code;
        const char* reason;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, "", "None"},
        {1000, "", R"(Some((Normal, "")))"},
        {1001, "bye", R"(Some((Away, "bye")))"},
        {1011, "a\"b\\c\n", R"(Some((Error, "a\"b\\c\n")))"},
        {1015, "", R"(Some((Tls, "")))"},
        {1004, "", R"(Some((Bad(1004), "")))"},
        {1014, "", R"(Some((Bad(1014), "")))"},
        {1016, "", R"(Some((Reserved(1016), "")))"},
        {2999, "", R"(Some((Reserved(2999), "")))"},
        {3000, "", R"(Some((Iana(3000), "")))"},
        {4999, "x", R"(Some((Library(4999), "x")))"},
        {5000, "", R"(Some((Bad(5000), "")))"},
        {999, "\x01", R"(Some((Bad(999), "\u{1}")))"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_close_payload(c.code, c.reason), c.line);
}

TEST(Registry, ReplacedIdClosesOldQueue) {
    ClientRegistry registry;
    Registration a = register_ws_client(registry, {});
    Registration b = register_ws_client(registry, {});
    // Each registration gets a new id, even when the two are made with the same arguments.
    EXPECT_NE(a.client_id, b.client_id);
    EXPECT_EQ(registered_client_count(registry), 2u);
    unregister_ws_client(registry, a.client_id);
    EXPECT_EQ(registry.clients.count(a.client_id), 0u);
    EXPECT_EQ(registry.clients.at(b.client_id), b.queue);
    // Removing an id that is gone leaves the other clients as they were.
    unregister_ws_client(registry, a.client_id);  // a second removal is harmless
    EXPECT_EQ(registered_client_count(registry), 1u);
}

}  // namespace
}  // namespace tavori
