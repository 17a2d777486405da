/*
 * Reads prepared-lines text one line at a time and renders a line template. render_text_template
 * first replaces each bracket group with one alternative chosen through the sources' pick. It then
 * fills in the two clock placeholders from local_now and trims the result. The sources are passed
 * in, so tests can fix both the choice and the time.
 */
#include "http_server/prepared_lines.h"

#include <random>

#include "common/text.h"

namespace tavori {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    // Each search resumes after the match just replaced, so inserted text is never scanned again;
    // from must be non-empty for pos to advance.
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
         pos = hit + from.size())
        out.append(text.substr(pos, hit - pos)).append(to);
    out.append(text.substr(pos));
    return out;
}

std::string format_tm(const std::tm& t, const char* format) {
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &t);
    return std::string(buf, n);
}

std::string render_group(std::string_view content, const TemplateSources& sources) {
    std::vector<std::string_view> alternatives;
    size_t start = 0;
    for (size_t bar; (bar = content.find('|', start)) != std::string_view::npos; start = bar + 1)
        alternatives.push_back(content.substr(start, bar - start));
    alternatives.push_back(content.substr(start));
    // Example: content "a | b|c" splits into "a ", " b" and "c", pick(3) chooses one, and the
    // choice is trimmed; an empty group yields one empty alternative.
    return std::string(trim_white_space(alternatives[sources.pick(alternatives.size())]));
}

}  // namespace

std::optional<std::string> next_non_blank_line(std::string_view text, size_t& pos) {
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A carriage return is dropped only before a newline, so a final unterminated line keeps
        // its trailing one.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!trim_white_space(line).empty()) return std::string(line);
    }
    return std::nullopt;
}

std::vector<std::string> collect_non_blank_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (auto line = next_non_blank_line(text, pos)) lines.push_back(std::move(*line));
    return lines;
}

size_t thread_random_index(size_t n) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // n must be at least 1; each thread seeds its generator once, from random_device.
    return std::uniform_int_distribution<size_t>(0, n - 1)(generator);
}

TemplateSources default_template_sources() {
    return TemplateSources{
        thread_random_index,
        [] {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            return local;
        },
    };
}

std::string render_text_template(std::string_view line, const TemplateSources& sources) {
    // Leftmost non-overlapping matches of \[([^\]]*)\]: a "[" up to the first "]" after it.
    std::string grouped;
    size_t pos = 0;
    while (true) {
        size_t open = line.find('[', pos);
        if (open == std::string_view::npos) break;
        size_t close = line.find(']', open + 1);
        // A "[" with no later "]" ends the scan, and the rest, bracket included, is copied
        // literally.
        if (close == std::string_view::npos) break;
        grouped.append(line.substr(pos, open - pos));
        grouped.append(render_group(line.substr(open + 1, close - open - 1), sources));
        pos = close + 1;
    }
    grouped.append(line.substr(pos));

    // Placeholders are filled after grouping, so a chosen alternative may itself hold {time};
    // local_now is called for each kind even when the line has neither.
    std::string timed = replace_all(grouped, "{time}", format_tm(sources.local_now(), "%H:%M"));
    std::string dated =
        replace_all(timed, "{dateTime}", format_tm(sources.local_now(), "%Y-%m-%d %H:%M"));
    return std::string(trim_white_space(dated));
}

std::string render_text_template(std::string_view line) {
    return render_text_template(line, default_template_sources());
}

}  // namespace tavori
