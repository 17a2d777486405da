// The page work of a live-room lookup (decode, ended test, extraction, room text) on
// generated pages, and GNU grep -oP with the same two patterns as its peer, both timed
// in CPU time.
//   live_extract_bench page FILE SIZE_MB     writes a generated page
//   live_extract_bench ours FILE WARM        first call of a fresh process, then WARM calls
//   live_extract_bench grep FILE             the two greps, CPU time from wait4
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/runner/page_extraction.h"
#include "common/body_text.h"

namespace {

// Script-string JSON padding with many \" quotes, some Chinese text and near-misses of the
// patterns, ending with the room data the way the live site places it.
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

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Times {
    double cpu = 0, wall = 0, decode_cpu = 0;
};

// One lookup's page work on a body that the HTTP client handed over; the text is released
// inside the timed part, as it is when the command returns.
Times page_work(std::string body) {
    Times t;
    const double c0 = cpu_ms(), w0 = wall_ms();
    {
        const std::string text =
            tavori::decode_body(std::string_view("text/html; charset=utf-8"), std::move(body));
        t.decode_cpu = cpu_ms() - c0;
        const bool ended = tavori::page_marks_ended(text);
        auto values = tavori::extract_page_values(text, ended);
        if (!values || tavori::room_text(values->room).empty()) {
            std::fprintf(stderr, "extraction failed\n");
            std::exit(1);
        }
    }
    t.cpu = cpu_ms() - c0;
    t.wall = wall_ms() - w0;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

// CPU milliseconds (user + system) of one child running grep -oP PATTERN FILE; its output
// goes through a pipe that we read, since grep stops early when it writes to /dev/null.
double grep_cpu_ms(const char* pattern, const char* file, size_t& output_bytes) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("grep", "grep", "-oP", pattern, file, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[65536];
    ssize_t n;
    output_bytes = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output_bytes += static_cast<size_t>(n);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "grep failed\n");
        std::exit(1);
    }
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "page" && argc == 4) {
        std::ofstream(argv[2], std::ios::binary)
            << make_page(std::strtoul(argv[3], nullptr, 10) << 20);
        return 0;
    }
    if (mode == "ours" && argc == 4) {
        const std::string page = read_file(argv[2]);
        const int warm = std::atoi(argv[3]);
        const Times first = page_work(page);
        std::vector<double> cpu, wall, decode;
        for (int i = 0; i < warm; ++i) {
            const Times t = page_work(page);
            cpu.push_back(t.cpu);
            wall.push_back(t.wall);
            decode.push_back(t.decode_cpu);
        }
        // first: cpu wall decode; warm medians: cpu wall decode
        std::printf("%.3f %.3f %.3f %.3f %.3f %.3f\n", first.cpu, first.wall, first.decode_cpu,
                    median(cpu), median(wall), median(decode));
        return 0;
    }
    if (mode == "grep" && argc == 3) {
        // The unique-id and the room pattern, as the lookup searches them.
        const char* uid = R"(user_unique_id\\":\\"(.*?)\\"})";
        const char* room = R"(roomInfo\\":\{\\"room\\":(.*?),\\"toolbar_data)";
        size_t out_uid = 0, out_room = 0;
        const double ms = grep_cpu_ms(uid, argv[2], out_uid) + grep_cpu_ms(room, argv[2], out_room);
        std::printf("%.3f %zu %zu\n", ms, out_uid, out_room);
        return 0;
    }
    std::fprintf(stderr, "usage: %s page FILE MB | ours FILE WARM | grep FILE\n", argv[0]);
    return 2;
}
