// The charset step of the live-room lookup: a Content-Type value and page bytes
// (split at the first NUL) to text.
#include <string>

#include "common/body_text.h"
#include "common/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [content_type, body] = fuzz::split_at_nul(fuzz::as_text(data, size));
    if (auto charset = tavori::charset_of_media_type(content_type)) {
        (void)tavori::encoding_for_label(*charset);
    }
    const std::string text = tavori::decode_body(content_type, std::string(body));
    FUZZ_CHECK(tavori::is_valid_utf8(text));
    // The fast validator against ICU's: the same verdict, and the first bad byte where
    // ICU's prefix stops being valid.
    const size_t valid = tavori::utf8_valid_prefix(body);
    FUZZ_CHECK(valid <= body.size());
    FUZZ_CHECK(tavori::is_valid_utf8(body.substr(0, valid)));
    FUZZ_CHECK((valid == body.size()) == tavori::is_valid_utf8(body));
    if (valid < body.size()) {
        bool longer_valid = false;
        for (size_t n = 1; n <= 4 && valid + n <= body.size(); ++n)
            longer_valid = longer_valid || tavori::is_valid_utf8(body.substr(0, valid + n));
        FUZZ_CHECK(!longer_valid);
    }
    // Without a BOM or a charset the bytes decode as ICU decodes UTF-8: valid bytes to
    // themselves, every malformed sequence to U+FFFD.
    if (body.rfind("\xEF\xBB\xBF", 0) != 0 && body.rfind("\xFF\xFE", 0) != 0 &&
        body.rfind("\xFE\xFF", 0) != 0) {
        const std::string plain = tavori::decode_body(std::nullopt, std::string(body));
        FUZZ_CHECK(plain == tavori::utf8_lossy(body));
        if (valid == body.size()) FUZZ_CHECK(plain == body);
    }
    return 0;
}
