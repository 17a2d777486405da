#pragma once
// Small text helpers shared by the subsystems. All texts are UTF-8.
#include <string>
#include <string_view>

namespace tavori {

// True for the characters with the Unicode White_Space property
// (U+3000 is one of them, U+FEFF is not).
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends. Input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Reads bytes as UTF-8, each invalid sequence becoming U+FFFD (WHATWG decode).
std::string utf8_lossy(std::string_view bytes);

// ASCII case-insensitive equality (header names, labels, hosts). Beast 1.81's iequals reads a
// byte past the end of its arguments when they differ in case at the end.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// "A" to "Z" as "a" to "z"; every other byte as it is (names of schemes, hosts, attributes).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Unicode lower-case mapping of a UTF-8 text.
std::string to_lower_unicode(std::string_view text);

// "%" + two hex digits becomes that byte; any other "%" stays. With
// plus_as_space, "+" becomes a blank first (form-urlencoded).
std::string percent_decode(std::string_view text, bool plus_as_space);

// For console lines and failure texts: the text between double quotes, with \" \\ \t \r \n
// \0 escapes and \u{hex} for other control, non-printing and combining characters.
// Malformed UTF-8 shows as \u{fffd}.
[[nodiscard]] std::string quoted_text(std::string_view text);

}  // namespace tavori
