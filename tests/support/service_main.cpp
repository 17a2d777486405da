// The local service alone, for black-box tests and benchmarks: binds 127.0.0.1 on the
// port of argv[1] (0: any free port) and prints "listening <port>" once bound.
// TAVORI_WS_CHECK_MS and TAVORI_WS_IDLE_MS shorten the WebSocket timings.
// SIGUSR1 prints "registered <n>": the number of entries in the client registry.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "http_server/server.h"
#include "http_server/ws_relay.h"

namespace {

struct RegistrySlot {
    std::mutex mutex;
    std::shared_ptr<tavori::ClientRegistry> registry;
};

void print_registered_on_signal(boost::asio::signal_set& signals, RegistrySlot& slot) {
    signals.async_wait([&signals, &slot](const boost::system::error_code& ec, int) {
        if (ec) return;
        std::shared_ptr<tavori::ClientRegistry> registry;
        {
            std::lock_guard lock(slot.mutex);
            registry = slot.registry;
        }
        std::printf("registered %zu\n", registry ? tavori::registered_client_count(*registry) : 0);
        std::fflush(stdout);
        print_registered_on_signal(signals, slot);
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavori;
    // Cache hits allocate and free a whole clip per request; without this glibc gives the
    // memory back after each one and the next request faults it in again.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ServerSettings settings;
    settings.endpoint.port(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    if (const char* v = std::getenv("TAVORI_WS_CHECK_MS")) settings.ws.check_interval = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_WS_IDLE_MS")) settings.ws.idle_limit = std::chrono::milliseconds(std::atoi(v));
    settings.speech = speech_settings_from_env(file_app_handle());
    settings.on_listening = [](uint16_t port) {
        std::printf("listening %u\n", port);
        std::fflush(stdout);
    };
    RegistrySlot slot;
    settings.on_registry = [&slot](std::shared_ptr<ClientRegistry> registry) {
        std::lock_guard lock(slot.mutex);
        slot.registry = std::move(registry);
    };
    boost::asio::io_context ioc;
    boost::asio::signal_set signals(ioc, SIGUSR1);
    print_registered_on_signal(signals, slot);
    int rc = 0;
    // GCC 12 mistakes the coroutine frame's recycled allocation for a mismatched new/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    boost::asio::co_spawn(ioc, start_server(std::move(settings)),
                          [&](std::exception_ptr, Status s) { rc = s ? 0 : 1; ioc.stop(); });
#pragma GCC diagnostic pop
    std::vector<std::thread> workers;
    unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (unsigned i = 0; i < extra; ++i) workers.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& w : workers) w.join();
    return rc;
}
