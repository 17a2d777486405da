#pragma once
// The result record of the live-room lookup.
#include <nlohmann/json.hpp>
#include <string>

namespace tavori {

struct LiveRoomInfo {
    std::string room_info;  // JSON text of the room (or streamer) object, never parsed here
    std::string ttwid;      // value of the last "ttwid" cookie of the answer, or empty
    std::string unique_id;  // as captured; empty when the broadcast has ended
};

// {"room_info":..,"ttwid":..,"unique_id":..} in that order; dump() gives the compact text.
[[nodiscard]] nlohmann::ordered_json to_json(const LiveRoomInfo& info);

}  // namespace tavori
