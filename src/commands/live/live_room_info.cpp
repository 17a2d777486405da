/*
 * Serializes a LiveRoomInfo into an ordered JSON object whose three fields are plain strings.
 */
#include "commands/live/live_room_info.h"

namespace tavori {

nlohmann::ordered_json to_json(const LiveRoomInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["room_info"] = info.room_info;
    j["ttwid"] = info.ttwid;
    j["unique_id"] = info.unique_id;
    return j;
}

}  // namespace tavori
