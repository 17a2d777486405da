// Set-Cookie values as the live-room lookup reads them, and the quoted console form.
#include <string>

#include "commands/runner/cookie_store.h"
#include "commands/runner/set_cookie.h"
#include "common/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value = fuzz::as_text(data, size);
    if (auto cookie = tavori::parse_set_cookie(value)) {
        FUZZ_CHECK(!cookie->name.empty());
        FUZZ_CHECK(cookie->name.find_first_of("=;") == std::string::npos);
        FUZZ_CHECK(cookie->value.find(';') == std::string::npos);
        FUZZ_CHECK(value.find(cookie->name) != std::string_view::npos);
        const std::string line = "cookies: " + tavori::quoted_text(cookie->name);
        // One console line: printable, valid UTF-8, no raw control character.
        FUZZ_CHECK(tavori::is_valid_utf8(line));
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    // Whatever a redirect sets, the next hop's cookie header stays a valid header value.
    static const tavori::UrlParts from =
        tavori::url_parts("http://live.example.com/room/1").value();
    tavori::CookieStore store;
    tavori::store_set_cookie(store, from, value, 1'700'000'000);
    FUZZ_CHECK(store.cookies.size() <= 1);
    for (unsigned char c : tavori::cookie_header_for(store, from, 1'700'000'000))
        FUZZ_CHECK((c >= 0x20 || c == '\t') && c != 0x7F);
    // The quoted form of any valid UTF-8 text is one quoted, escaped line.
    if (tavori::is_valid_utf8(value)) {
        const std::string q = tavori::quoted_text(value);
        FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
        FUZZ_CHECK(tavori::is_valid_utf8(q));
        for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        for (size_t i = 1; i + 1 < q.size(); ++i) {
            if (q[i] == '\\') {
                FUZZ_CHECK(std::string_view("\"\\trn0u").find(q[i + 1]) != std::string_view::npos);
                ++i;
            } else {
                FUZZ_CHECK(q[i] != '"');
            }
        }
    }
    return 0;
}
