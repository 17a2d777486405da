/*
 * Answers web-view requests from the embedded asset table. serve_asset strips the origin, query
 * and fragment from the URI and percent-decodes the rest. It then tries the path, path.html,
 * path/index.html and index.html in turn through asset_key and find_asset, and logs each fallback
 * to the sink set by set_asset_log_sink. The content type comes from the decoded bytes and the
 * requested path.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include "assets/detail/asset_index.h"
#include "common/text.h"

namespace tavori {
namespace {

std::function<void(std::string_view)>& log_sink() {
    // Function-local static: there is one sink for the whole process, and it stays empty until
    // set_asset_log_sink replaces it.
    static std::function<void(std::string_view)> sink;
    return sink;
}

void log_try(std::string_view path, std::string_view next) {
    const auto& sink = log_sink();
    if (!sink) return;
    std::string record = "asset \"";
    record += path;
    record += "\" not found, trying \"";
    record += next;
    record += "\"";
    sink(record);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only ASCII letters are folded; other bytes must match exactly.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

}  // namespace

void set_asset_log_sink(std::function<void(std::string_view)> sink) {
    log_sink() = std::move(sink);
}

std::optional<std::string> find_asset(const AssetTable& table, std::string_view key) {
    const std::uint32_t e = detail::lookup_asset(table, key);
    if (e == detail::kNoEntry) return std::nullopt;
    const AssetEntry& entry = table.entries[e];
    std::string out(entry.size, '\0');
    std::size_t decoded = out.size();
    char dummy = 0;
    // A zero-length entry gets a local byte as its destination, with the capacity still 0.
    auto* dst = reinterpret_cast<std::uint8_t*>(out.empty() ? &dummy : out.data());
    if (BrotliDecoderDecompress(entry.data.size(),
                                reinterpret_cast<const std::uint8_t*>(entry.data.data()), &decoded,
                                dst) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry.size)
        return std::nullopt;
    return out;
}

std::string asset_key(std::string_view decoded_path) {
    std::string key;
    std::size_t start = 0;
    // The bound is inclusive, so the segment after the last separator is also read; "a//./b/"
    // gives "/a/b", and an empty path gives "/".
    while (start <= decoded_path.size()) {
        std::size_t end = decoded_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = decoded_path.size();
        std::string_view segment = decoded_path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key += '/';
            key += segment;
        }
        start = end + 1;
    }
    if (key.empty()) key = "/";
    return key;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view uri, std::string_view origin) {
    if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string_view raw = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    // The origin must end at a segment boundary; a URI that is not under the origin leaves path
    // empty and so falls back to index.html.
    if (starts_with_ignoring_case(raw, origin) &&
        (raw.size() == origin.size() || raw[origin.size()] == '/'))
        path = raw.substr(origin.size());
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);

    std::string decoded = utf8_lossy(percent_decode(path, false));
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);

    const std::string tries[] = {decoded, decoded + ".html", decoded + "/index.html", "index.html"};
    std::optional<std::string> body;
    for (std::size_t i = 0; i < std::size(tries) && !body; ++i) {
        // Each fallback try is logged only when every earlier try found nothing.
        if (i > 0) log_try(decoded, tries[i]);
        body = find_asset(table, asset_key(tries[i]));
    }

    AssetResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    if (!body) {
        // Only a table without a usable "/index.html" gets here.
        response.status = 404;
        response.content_type = "text/plain";
        response.body = "not found";
    } else {
        // The type uses the requested path, not the try that matched: "about" served from
        // "about.html" has no extension, so it is typed by sniffing or by the default.
        response.content_type = asset_content_type(*body, decoded);
        response.body = std::move(*body);
    }
    // Content-Type is placed before Access-Control-Allow-Origin.
    response.headers.insert(response.headers.begin(), {"Content-Type", response.content_type});
    return response;
}

}  // namespace tavori
