#pragma once
// Pages shaped like the live site's: the data is JSON inside a quoted script
// string, so every quote in it reads \" in the page.
#include <string>

namespace tavori::test {

inline const std::string LIVE_ROOM =
    R"({\"id_str\":\"7380112233\",\"status\":2,\"title\":\"深夜\\u0026聊天\",\"owner\":{\"nickname\":\"小明\"}})";
inline const std::string LIVE_UNIQUE_ID = "7381234567890123456";
inline const std::string ENDED_ANCHOR = R"({\"id_str\":\"99\",\"nickname\":\"主播\"})";

inline std::string live_page(const std::string& room = LIVE_ROOM, const std::string& padding = "") {
    return "<!DOCTYPE html><html><head><title>直播间</title></head><body>" + padding +
           R"(<script>self.__pace_f.push([1,"{\"state\":{\"roomStore\":{\"roomInfo\":{\"room\":)" +
           room + R"(,\"toolbar_data\":{\"entrance\":[]}},\"user_unique_id\":\")" + LIVE_UNIQUE_ID +
           R"(\"}}}"])</script></body></html>)";
}

inline std::string ended_page() {
    return R"(<html><script>self.__pace_f.push([1,"{\"room\":{\"status\":4,\"anchor\":)" +
           ENDED_ANCHOR +
           R"(,\"open_id_str\":\"abc\"},\"user_unique_id\":\"777\"}"])</script></html>)";
}

inline std::string verification_page() {
    return "<html><head><title>验证码中间页</title></head><body><div "
           "id=\"captcha\"></div></body></html>";
}

// The room text as the lookup returns it: "}" added, \" collapsed.
inline std::string processed(std::string room) {
    std::string out;
    room += "}";
    for (size_t i = 0; i < room.size(); ++i) {
        if (room[i] == '\\' && i + 1 < room.size() && room[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += room[i];
        }
    }
    return out;
}

}  // namespace tavori::test
