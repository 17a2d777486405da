// Prepared-lines files and the line template: the candidate list of any UTF-8
// file, and the rendering of every candidate with choices driven by the input.
#include <ctime>
#include <string>

#include "common/text.h"
#include "fuzz_check.h"
#include "http_server/prepared_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file = fuzz::as_text(data, size);
    if (!tavori::is_valid_utf8(file)) return 0;  // the service refuses such files before this step

    const std::vector<std::string> lines = tavori::collect_non_blank_lines(file);
    size_t draws = 0;
    tavori::TemplateSources sources;
    sources.pick = [&](size_t n) {
        FUZZ_CHECK(n >= 1);
        return (draws++ * 7919 + size) % n;
    };
    sources.local_now = [] {
        std::tm t{};
        t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5;
        return t;
    };
    size_t total = 0;
    for (const std::string& line : lines) {
        FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
        FUZZ_CHECK(!tavori::trim_white_space(line).empty());
        FUZZ_CHECK(file.find(line) != std::string_view::npos);
        const std::string trimmed(tavori::trim_white_space(line));
        const std::string text = tavori::render_text_template(trimmed, sources);
        FUZZ_CHECK(tavori::is_valid_utf8(text));
        FUZZ_CHECK(tavori::trim_white_space(text) == text);
        if (trimmed.find_first_of("[{") == std::string::npos) FUZZ_CHECK(text == trimmed);
        total += text.size();
    }
    volatile size_t sink = total;
    (void)sink;
    return 0;
}
