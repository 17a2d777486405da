// The relay benchmark's client: one sender and N receivers on a WebSocket broadcast server
// (ours or the peer), spread over several threads so that the client is not the limit.
//
//   ws_fanout_client PORT N MESSAGES MODE [RATE] [SERVER_PID]
//
// MODE burst: the sender writes MESSAGES texts as fast as the server relays them (frames
// batched into large writes, at most WINDOW texts ahead of the receivers); prints deliveries per
// second until the last receiver has the last text, and the server's CPU time per delivery (utime +
// stime of /proc/PID/stat over that window). MODE rate: the sender writes one text every 1/RATE
// seconds; prints the latency from sending until the last receiver has it, p50 and p99 over the
// texts.
//
// Output, one line: "deliveries_per_s cpu_us_per_delivery p50_ms p99_ms".
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds(int pid) {
    if (pid <= 0) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
    int port = 0;
    int receivers = 0;
    int messages = 0;
    bool burst = true;
    double rate = 0;
    int server_pid = 0;

    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    std::atomic<int64_t> last_arrival{0};
    std::atomic<bool> failed{false};
    // Per receiver thread: the latest arrival of each text over that thread's receivers,
    // and how many texts its receivers have had.
    std::vector<std::vector<int64_t>> latest;
    struct alignas(64) Count {
        std::atomic<int64_t> n{0};
    };
    std::unique_ptr<Count[]> delivered;
    unsigned threads = 1;

    int64_t total_delivered() const {
        int64_t sum = 0;
        for (unsigned t = 0; t < threads; ++t)
            sum += delivered[t].n.load(std::memory_order_relaxed);
        return sum;
    }
};

// A burst stays this many texts ahead of the receivers on average: the server's queues stay
// small (it bounds them) and what is measured is what it sustains.
constexpr int64_t WINDOW = 10000;

// Receives "<seq> <sent_ns> ..." texts until it has them all.
asio::awaitable<void> receiver(Run& run, unsigned thread) {
    std::vector<int64_t>& latest = run.latest[thread];
    auto ex = co_await asio::this_coro::executor;
    Ws ws(ex);
    auto [cec] = co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(run.port)),
        use_tuple);
    if (cec) {
        run.failed = true;
        co_return;
    }
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(0);
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
    beast::flat_buffer buffer;
    auto [gec, gn] = co_await ws.async_read(buffer, use_tuple);  // the greeting
    if (hec || gec) {
        run.failed = true;
        co_return;
    }
    buffer.consume(buffer.size());
    ++run.ready;
    for (int got = 0; got < run.messages;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            run.failed = true;
            co_return;
        }
        const int64_t at = now_ns();
        const char* p = static_cast<const char*>(buffer.data().data());
        const char* end = p + buffer.size();
        int seq = -1;
        int64_t sent = 0;
        auto r = std::from_chars(p, end, seq);
        if (r.ec == std::errc() && r.ptr < end) std::from_chars(r.ptr + 1, end, sent);
        buffer.consume(buffer.size());
        if (seq < 0 || seq >= run.messages) continue;  // not one of ours (a late greeting)
        latest[static_cast<size_t>(seq)] = std::max(latest[static_cast<size_t>(seq)], at - sent);
        run.delivered[thread].n.fetch_add(1, std::memory_order_relaxed);
        ++got;
    }
    for (int64_t at = now_ns(), seen = run.last_arrival.load();
         at > seen && !run.last_arrival.compare_exchange_weak(seen, at);) {
    }
    ++run.finished;
    // Stay connected until everyone has everything; the server must not see us go early.
    while (run.finished.load() < run.receivers && !run.failed) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(use_tuple);
    }
    ws.next_layer().close();
}

// A masked client text frame, as a client must send it.
void append_frame(std::string& out, std::string_view text, std::mt19937& rng) {
    const size_t n = text.size();
    out.push_back(static_cast<char>(0x81));
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    }
    const uint32_t key = rng();
    char k[4];
    std::memcpy(k, &key, 4);
    out.append(k, 4);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(text[i] ^ k[i % 4]));
}

std::string text_for(int seq) {
    return std::to_string(seq) + " " + std::to_string(now_ns()) + " fan-out payload";
}

asio::awaitable<void> sender(Run& run, int64_t& started, double& cpu_start) {
    auto ex = co_await asio::this_coro::executor;
    Ws ws(ex);
    co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(run.port)),
        asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // the greeting
    buffer.consume(buffer.size());
    // Its own echoes are read and dropped, so the server is never held up by us.
    asio::co_spawn(
        ex,
        [&ws, &run]() -> asio::awaitable<void> {
            beast::flat_buffer b;
            for (int i = 0; i < run.messages; ++i) {
                auto [ec, n] = co_await ws.async_read(b, use_tuple);
                if (ec) co_return;
                b.consume(b.size());
            }
        },
        asio::detached);

    std::mt19937 rng(42);
    auto& socket = ws.next_layer();
    cpu_start = cpu_seconds(run.server_pid);
    started = now_ns();
    if (run.burst) {
        std::string batch;
        asio::steady_timer pause(ex);
        for (int i = 0; i < run.messages; ++i) {
            append_frame(batch, text_for(i), rng);
            if (batch.size() >= size_t{64} * 1024 || i + 1 == run.messages) {
                while ((i + 1 - WINDOW) * run.receivers > run.total_delivered() && !run.failed) {
                    pause.expires_after(std::chrono::microseconds(50));
                    co_await pause.async_wait(use_tuple);
                }
                co_await asio::async_write(socket, asio::buffer(batch), asio::use_awaitable);
                batch.clear();
            }
        }
    } else {
        asio::steady_timer timer(ex);
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / run.rate));
        auto next = std::chrono::steady_clock::now();
        std::string frame;
        for (int i = 0; i < run.messages; ++i) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            frame.clear();
            append_frame(frame, text_for(i), rng);
            co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
            next += period;
        }
    }
    while (run.finished.load() < run.receivers && !run.failed) {
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(use_tuple);
    }
    socket.close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT N MESSAGES burst|rate [RATE] [SERVER_PID]\n", argv[0]);
        return 2;
    }
    Run run;
    run.port = std::atoi(argv[1]);
    run.receivers = std::atoi(argv[2]);
    run.messages = std::atoi(argv[3]);
    run.burst = std::string(argv[4]) == "burst";
    run.rate = argc > 5 ? std::atof(argv[5]) : 0;
    run.server_pid = argc > 6 ? std::atoi(argv[6]) : 0;
    if (!run.burst && run.rate <= 0) return 2;

    const unsigned threads =
        std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency() / 2,
                                        static_cast<unsigned>(run.receivers)));
    run.threads = threads;
    run.delivered = std::make_unique<Run::Count[]>(threads);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned t = 0; t < threads; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        run.latest.emplace_back(static_cast<size_t>(run.messages), 0);
    }
    for (int i = 0; i < run.receivers; ++i) {
        const unsigned t = static_cast<unsigned>(i) % threads;
        asio::co_spawn(*contexts[t], receiver(run, t), asio::detached);
    }
    std::vector<std::thread> workers;
    for (auto& c : contexts) workers.emplace_back([&c] { c->run(); });

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (run.ready.load() < run.receivers && !run.failed) {
        if (std::chrono::steady_clock::now() > give_up) run.failed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int64_t started = 0;
    double cpu_start = 0;
    asio::io_context send_context(1);
    if (!run.failed) {
        asio::co_spawn(send_context, sender(run, started, cpu_start), [&](std::exception_ptr e) {
            if (e) run.failed = true;
        });
        std::thread watchdog([&] {
            while (run.finished.load() < run.receivers && !run.failed) {
                if (std::chrono::steady_clock::now() > give_up) run.failed = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (run.failed) {
                send_context.stop();
                for (auto& c : contexts) c->stop();
            }
        });
        send_context.run();
        watchdog.join();
    }
    const double cpu_end = cpu_seconds(run.server_pid);
    for (auto& c : contexts) c->stop();
    for (auto& w : workers) w.join();
    if (run.failed) {
        std::fprintf(stderr, "fan-out run failed (a connection broke or a text was lost)\n");
        return 1;
    }

    const double elapsed = static_cast<double>(run.last_arrival.load() - started) / 1e9;
    const double deliveries = static_cast<double>(run.receivers) * run.messages;
    std::vector<int64_t> worst(static_cast<size_t>(run.messages), 0);
    for (auto& per_thread : run.latest)
        for (size_t i = 0; i < worst.size(); ++i) worst[i] = std::max(worst[i], per_thread[i]);
    std::sort(worst.begin(), worst.end());
    const double p50 = static_cast<double>(worst[worst.size() / 2]) / 1e6;
    const double p99 =
        static_cast<double>(worst[std::min(worst.size() - 1, worst.size() * 99 / 100)]) / 1e6;
    std::printf("%.0f %.3f %.3f %.3f\n", deliveries / elapsed,
                (cpu_end - cpu_start) * 1e6 / deliveries, p50, p99);
    return 0;
}
