/*
 * Writes whole lines to stdout or stderr and wraps text in ANSI colour codes. write_line joins the
 * text and its newline in one buffer before writing, and keeps writing after partial writes and
 * EINTR. Any other write error drops the rest of the line silently.
 */
#include "common/console.h"

#include <unistd.h>

#include <cerrno>

namespace tavori {
namespace {

void write_line(int fd, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    const char* p = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console must not take the service down
        }
        // A partial write moves past the bytes taken, and the loop writes the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The 10 spare bytes cover both escape sequences for a two-digit code: "\x1b[" 2 + "33" 2 + "m" 1
// + "\x1b[0m" 4 = 9. The trailing reset keeps later output uncoloured.
std::string coloured(std::string_view sgr, std::string_view text) {
    std::string s;
    s.reserve(text.size() + 10);
    s.append("\x1b[").append(sgr).append("m").append(text).append("\x1b[0m");
    return s;
}

}  // namespace

void console_out(std::string_view line) {
    write_line(STDOUT_FILENO, line);
}
void console_err(std::string_view line) {
    write_line(STDERR_FILENO, line);
}

std::string yellow(std::string_view text) {
    return coloured("33", text);
}
std::string green(std::string_view text) {
    return coloured("32", text);
}
std::string red(std::string_view text) {
    return coloured("31", text);
}

}  // namespace tavori
