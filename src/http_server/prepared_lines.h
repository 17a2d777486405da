#pragma once
// Prepared-lines files (one candidate per non-blank line) and the line template:
// "[a|b]" picks one trimmed alternative, "{time}" and "{dateTime}" the local clock.
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavori {

// The next non-blank line at or after `pos` (advanced past it), without its
// "\n" or "\r\n" ending and untrimmed; nullopt when the lines are used up.
[[nodiscard]] std::optional<std::string> next_non_blank_line(std::string_view text, size_t& pos);

[[nodiscard]] std::vector<std::string> collect_non_blank_lines(std::string_view text);

struct TemplateSources {
    // A uniform index in [0, n), n >= 1.
    std::function<size_t(size_t n)> pick;
    // The local calendar time; read once per placeholder kind.
    std::function<std::tm()> local_now;
};

// The calling thread's random generator and the system's local clock.
[[nodiscard]] TemplateSources default_template_sources();
// A uniform index in [0, n) from the calling thread's generator.
[[nodiscard]] size_t thread_random_index(size_t n);

// Any text is a valid template. Input must be valid UTF-8.
[[nodiscard]] std::string render_text_template(std::string_view line,
                                               const TemplateSources& sources);
[[nodiscard]] std::string render_text_template(std::string_view line);

}  // namespace tavori
