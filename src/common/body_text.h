#pragma once
// Turns the bytes of a page into text the way a browser picks the encoding:
// the charset of Content-Type by WHATWG label, a byte-order mark over that.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"

namespace tavori {

// The WHATWG name of the encoding a label names ("latin1" -> "windows-1252").
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a media type; none when the value is not visible
// ASCII, does not parse, or has no charset.
[[nodiscard]] std::optional<std::string> charset_of_media_type(std::string_view value);

// UTF-8 text of the body; malformed sequences become U+FFFD. A body that is UTF-8
// already becomes the text itself, without a copy.
[[nodiscard]] std::string decode_body(std::optional<std::string_view> content_type,
                                      std::string bytes);

// decode_body of an answer by its first Content-Type header; the body is taken from it.
[[nodiscard]] std::string take_body_text(HttpResponse& response);

// Length of the longest prefix of bytes that is well-formed UTF-8 (all of it when valid).
[[nodiscard]] size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace tavori
