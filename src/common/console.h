#pragma once
// Console lines: each written whole with one write(2), so lines of different
// threads never interleave. Information goes to stdout, failures to stderr.
#include <string>
#include <string_view>

namespace tavori {

void console_out(std::string_view line);
void console_err(std::string_view line);

// ANSI foreground colours, written whether or not the stream is a terminal.
std::string yellow(std::string_view text);
std::string green(std::string_view text);
std::string red(std::string_view text);

}  // namespace tavori
