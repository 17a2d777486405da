// The local service alone, for black-box tests and benchmarks: binds 127.0.0.1 on the
// port of argv[1] (0: any free port) and prints "listening <port>" once bound.
// TAVORI_WS_CHECK_MS and TAVORI_WS_IDLE_MS shorten the WebSocket timings, TAVORI_HEAD_TIME_MS
// and TAVORI_SEND_TIME_MS the HTTP ones; TAVORI_EVENT_LOOPS and TAVORI_MAX_CONNECTIONS set the
// number of event loops and the connection cap.
// SIGUSR1 prints "registered <n>": the number of entries in the client registry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/paths.h"
#include "common/process_setup.h"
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

// The program's store reader and folders, without the program: a store is read anew on each
// call, so a test may change the file between requests. The folders are looked up once,
// before any thread: GLib keeps its first answer, behind a lock the thread sanitizer cannot see.
tavori::AppAccess store_files_access() {
    tavori::AppAccess app;
    app.read_setting = [data = tavori::app_data_dir()](
                           std::string_view store_file,
                           std::string_view key) -> tavori::Result<std::optional<nlohmann::json>> {
        auto store = tavori::read_store_file(data / std::string(store_file));
        if (!store) return tl::unexpected(store.error());
        if (!*store) return std::nullopt;
        auto it = (*store)->find(std::string(key));
        if (it == (*store)->end()) return std::nullopt;
        return nlohmann::json::parse(it->dump());
    };
    app.documents_dir = [docs =
                             tavori::documents_dir()]() -> tavori::Result<std::filesystem::path> {
        return docs;
    };
    return app;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a test tool may end loudly
int main(int argc, char** argv) {
    using namespace tavori;
    // As the program does at its start.
    raise_descriptor_limit();
    tune_allocator();
    ServerSettings settings;
    settings.endpoint.port(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    if (const char* v = std::getenv("TAVORI_WS_CHECK_MS"))
        settings.ws.check_interval = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_WS_IDLE_MS"))
        settings.ws.idle_limit = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_HEAD_TIME_MS"))
        settings.limits.head_time = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_SEND_TIME_MS"))
        settings.limits.send_time = std::chrono::milliseconds(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_EVENT_LOOPS"))
        settings.event_loops = static_cast<unsigned>(std::atoi(v));
    if (const char* v = std::getenv("TAVORI_MAX_CONNECTIONS"))
        settings.limits.max_connections = std::strtoul(v, nullptr, 10);
    settings.speech = speech_settings_from_env(store_files_access());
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
                          [&](std::exception_ptr, Result<void> s) {
                              rc = s ? 0 : 1;
                              ioc.stop();
                          });
#pragma GCC diagnostic pop
    ioc.run();  // the accept loop and the signal; the connections run on loops of their own
    return rc;
}
