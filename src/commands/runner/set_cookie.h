#pragma once
// Reading Set-Cookie values (RFC 6265, section 5.2).
#include <optional>
#include <string>
#include <string_view>

namespace tavori {

struct SetCookie {
    std::string name;
    std::string value;
};

// The cookie a Set-Cookie value sets; none when the value is not UTF-8, has no
// "=" before its first ";", or has an empty name. Attributes never fail it.
[[nodiscard]] std::optional<SetCookie> parse_set_cookie(std::string_view header_value);

}  // namespace tavori
