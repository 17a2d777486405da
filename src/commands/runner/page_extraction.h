#pragma once
// Takes the room record and the unique id out of a live-room page's text.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavori {

// The page holds the ended-broadcast marker status\":4 anywhere.
[[nodiscard]] bool page_marks_ended(std::string_view text);

struct PageValues {
    std::string room;       // capture of the room (or, ended, the streamer) pattern
    std::string unique_id;  // empty when ended
};

// Live: the unique id, then the room; ended: the streamer. Fails when a
// pattern has no match.
[[nodiscard]] Result<PageValues> extract_page_values(std::string_view text, bool ended);

// "}" appended, then every backslash-and-double-quote pair collapsed to a double quote.
[[nodiscard]] std::string room_text(std::string_view room);

}  // namespace tavori
