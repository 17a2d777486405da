// Times the page work of a live-room lookup (decode, ended test, extraction,
// room text) on generated pages; writes each page to DIR for the grep peer.
// Usage: live_extract_bench DIR SIZE_MB...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "commands/runner/body_text.h"
#include "commands/runner/page_extraction.h"

namespace {

// Script-string JSON padding with many \" quotes and near-misses of the patterns,
// ending with the room data the way the live site places it.
std::string make_page(size_t bytes) {
    std::string page = "<!DOCTYPE html><html><head><title>直播间</title></head><body>\n";
    const std::string line =
        R"(<script>self.__pace_f.push([1,"{\"roomInfo\":null,\"room\":{\"id\":1},\"user_unique_id\":0,)"
        R"(\"anchor\":{\"nickname\":\"主播\"},\"items\":[\"a\",\"b\",\"c\"],\"status\":2}"])</script>)"
        "\n";
    while (page.size() + line.size() < bytes) page += line;
    page +=
        R"(<script>self.__pace_f.push([1,"{\"roomInfo\":{\"room\":{\"id_str\":\"7380\",\"title\":\"深夜\"},)"
        R"(\"toolbar_data\":{}},\"user_unique_id\":\"7381234567890\"}"])</script></body></html>)"
        "\n";
    return page;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SIZE_MB...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::printf("%-8s %10s %11s %12s %10s %9s\n", "page", "bytes", "decode ms", "extract ms",
                "total ms", "ns/byte");
    using clock = std::chrono::steady_clock;
    for (int i = 2; i < argc; ++i) {
        const size_t mb = std::strtoul(argv[i], nullptr, 10);
        const std::string page = make_page(mb << 20);
        std::ofstream(dir + "/page-" + argv[i] + "mb.html", std::ios::binary) << page;
        const int rounds = 10;
        double decode_ms = 0, extract_ms = 0;
        for (int r = 0; r <= rounds; ++r) {  // round 0 warms up
            const auto t0 = clock::now();
            const std::string text =
                tavori::decode_body(std::string_view("text/html; charset=utf-8"), page);
            const auto t1 = clock::now();
            const bool ended = tavori::page_marks_ended(text);
            auto values = tavori::extract_page_values(text, ended);
            if (!values) {
                std::fprintf(stderr, "extraction failed: %s\n", values.error().message.c_str());
                return 1;
            }
            const std::string room = tavori::room_text(values->room);
            const auto t2 = clock::now();
            if (room.empty()) return 1;
            if (r == 0) continue;
            decode_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
            extract_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        }
        decode_ms /= rounds;
        extract_ms /= rounds;
        const double total = decode_ms + extract_ms;
        std::printf("%-8s %10zu %11.2f %12.2f %10.2f %9.3f\n",
                    (std::string(argv[i]) + "MB").c_str(), page.size(), decode_ms, extract_ms,
                    total, total * 1e6 / static_cast<double>(page.size()));
    }
    return 0;
}
