// Until the window host lands, the program runs the local service in the foreground.
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/console.h"
#include "http_server/server.h"

int main() {
    using namespace tavori;
    ServerSettings settings;
    settings.speech = speech_settings_from_env(file_app_handle());
    boost::asio::io_context ioc;
    int rc = 0;
    boost::asio::co_spawn(ioc, start_server(std::move(settings)), [&](std::exception_ptr, Status s) {
        if (!s) {
            console_err("服务器启动失败: " + s.error().message);
            rc = 1;
        }
        ioc.stop();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        workers.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& w : workers) w.join();
    return rc;
}
