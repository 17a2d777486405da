// The charset step of the live-room lookup: a Content-Type value and page bytes
// (split at the first NUL) to text.
#include <string>

#include "commands/runner/body_text.h"
#include "common/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [content_type, body] = fuzz::split_at_nul(fuzz::as_text(data, size));
    if (auto charset = tavori::charset_of_media_type(content_type)) {
        (void)tavori::encoding_for_label(*charset);
    }
    const std::string text = tavori::decode_body(content_type, body);
    FUZZ_CHECK(tavori::is_valid_utf8(text));
    // UTF-8 bytes without a BOM decode to themselves when no charset is named.
    if (tavori::is_valid_utf8(body) && body.rfind("\xEF\xBB\xBF", 0) != 0 &&
        body.rfind("\xFF\xFE", 0) != 0 && body.rfind("\xFE\xFF", 0) != 0) {
        FUZZ_CHECK(tavori::decode_body(std::nullopt, body) == body);
    }
    return 0;
}
