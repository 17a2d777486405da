// bench_assets: how long serve_asset takes for the largest and the smallest
// embedded asset, beside the brotli command-line decoder on the same stream
// (the limit: serving is decoding plus a little), and how the lookup time
// changes with the number of entries. Prints a table; asserts nothing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "assets/detail/asset_index.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f reps times per round and takes the round's time divided by reps as the per-call cost,
// then keeps the lowest over all rounds, so a round slowed by other work on the machine does not
// raise the result; with rounds 5 and reps 50 it is the best of five 50-call averages.
template <class F>
double best_of(int rounds, int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
        best = std::min(best, s);
    }
    return best;
}

// brotli -t (decodes as -d does) of the same stream file `copies` times in one process (it
// accepts many files only when it writes nothing); best of a few runs, per copy.
double brotli_cli(const fs::path& file, int copies, int runs) {
    // The strings in args must outlive argv, which points into them, and argv ends with nullptr as
    // execvp requires; both are built once so the timed part holds only fork, exec and wait.
    std::vector<std::string> args{"brotli", "-t"};  // -t: decode fully, write nothing
    for (int i = 0; i < copies; ++i) args.push_back(file.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Each round forks one brotli process that decodes all copies, so dividing by copies gives a
    // per-copy time that still carries a 1/copies share of start-up.
    return best_of(runs, 1,
                   [&] {
                       pid_t pid = fork();
                       if (pid == 0) {
                           // If exec fails, the child exits with 127, which the parent's status
                           // check treats as failure and ends the whole benchmark.
                           int null = open("/dev/null", O_WRONLY);
                           dup2(null, 1);
                           execvp("brotli", argv.data());
                           _exit(127);
                       }
                       int status = 0;
                       waitpid(pid, &status, 0);
                       if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                           std::fprintf(stderr, "brotli -d failed\n");
                           std::exit(1);
                       }
                   }) /
           copies;
}

// Storing each result in a volatile keeps the compiler from dropping the timed calls as unused.
volatile std::size_t sink;

}  // namespace

int main() {
    const tavori::AssetTable& table = tavori::embedded_assets();
    // The table must have at least one entry, since front() is read before the scan; the smallest
    // skips entries of size zero.
    const tavori::AssetEntry* largest = &table.entries.front();
    const tavori::AssetEntry* smallest = &table.entries.front();
    for (const auto& e : table.entries) {
        if (e.size > largest->size) largest = &e;
        if (e.size < smallest->size && e.size > 0) smallest = &e;
    }

    // A directory named by process id keeps runs that overlap from writing over each other's
    // stream files.
    const fs::path dir = fs::temp_directory_path() / ("bench_assets." + std::to_string(getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, std::string_view bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    // Decoding this stream does almost no work, so its time is brotli's start-up alone.
    const fs::path empty_stream = write("empty.br", std::string_view("\x06", 1));  // empty input

    std::printf(
        "serve_asset vs brotli -t (decodes as -d, writes nothing) of the same stream, N times in "
        "one process, its start-up measured alone and taken off)\n");
    std::printf("%-40s %9s %12s %12s %7s\n", "asset", "bytes", "serve_asset", "brotli -t", "ratio");
    const double start = brotli_cli(empty_stream, 1, 15);
    for (const tavori::AssetEntry* e : {largest, smallest}) {
        const std::string uri = "tavori://localhost" + std::string(e->path);
        // Fewer repetitions for assets over 100000 bytes keep each round's length in the same
        // range as for small ones.
        const int reps = e->size > 100000 ? 50 : 5000;
        const double serve = best_of(5, reps, [&] {
            sink = tavori::serve_asset(table, uri, "tavori://localhost").body.size();
        });
        const int copies = e->size > 100000 ? 100 : 5000;
        // Takes off the start-up share per copy: with start 2000 us and 100 copies, 20 us come off
        // each copy; the floor of 1e-9 keeps the ratio finite when the difference is zero or
        // below.
        const double cli =
            std::max(brotli_cli(write("asset.br", e->data), copies, 5) - start / copies, 1e-9);
        std::printf("%-40.40s %9zu %9.2f us %9.2f us %7.2f\n", std::string(e->path).c_str(),
                    e->size, serve * 1e6, cli * 1e6, serve / cli);
    }
    std::printf("(brotli start-up alone: %.0f us)\n\n", start * 1e6);

    std::printf("exact lookup by table size (hash + one comparison; hits and misses)\n");
    std::printf("%8s %12s %12s\n", "entries", "hit ns", "miss ns");
    // A fixed seed gives the same paths, and so the same index, on every run.
    std::mt19937_64 rng(1);
    for (std::size_t n : {10u, 100u, 1000u, 10000u}) {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i)
            paths.push_back("/static/chunk/view" + std::to_string(rng()) + "-Ab3dE5.js");
        auto index = tavori::detail::build_asset_index(paths);
        // Index building can fail for a set of keys; the benchmark then ends with status 1.
        if (!index) return 1;
        std::vector<tavori::AssetEntry> entries;
        // Entries carry only paths, with no data and size zero, since only the lookup is timed.
        for (const auto& p : paths) entries.push_back({p, {}, 0});
        const tavori::AssetTable t{entries, {}, {}, {index->displacements, index->slots}};
        std::vector<std::string> misses;
        // Every path ends in ".js", so each path with "x" added ends in ".jsx" and is never in the
        // table.
        for (const auto& p : paths) misses.push_back(p + "x");
        // About two million lookups per round at every size: n 10 gives 200001 repetitions, n
        // 10000 gives 201; the +1 keeps reps at one or more.
        const int reps = 2000000 / static_cast<int>(n) + 1;
        const double hit = best_of(5, reps,
                                   [&] {
                                       for (const auto& p : paths)
                                           sink = tavori::detail::lookup_asset(t, p);
                                   }) /
                           static_cast<double>(n);
        const double miss = best_of(5, reps,
                                    [&] {
                                        for (const auto& p : misses)
                                            sink = tavori::detail::lookup_asset(t, p);
                                    }) /
                            static_cast<double>(n);
        std::printf("%8zu %12.1f %12.1f\n", n, hit * 1e9, miss * 1e9);
    }
    fs::remove_all(dir);
}
