// The two ways work changes thread: to the main loop (dispatch) and to the worker pool.
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "host/detail/state.h"

namespace host {
namespace {

gboolean run_boxed(gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
}

// What runs on the pool: answers of the content schemes (one decode each), file work, image
// decoding, a vault's key derivation; network work waits without holding a thread. Two
// threads let the page's files load beside one long job.
constexpr unsigned WORKERS = 2;

}  // namespace

void dispatch(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, box,
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

boost::asio::any_io_executor runtime() {
    // Lives until the process ends, as do its threads.
    static boost::asio::io_context* pool = [] {
        auto* ctx = new boost::asio::io_context(static_cast<int>(WORKERS));
        for (unsigned i = 0; i < WORKERS; ++i) {
            std::thread thread([ctx] {
                auto work = boost::asio::make_work_guard(*ctx);
                ctx->run();
            });
            pthread_setname_np(thread.native_handle(), "host-worker");
            thread.detach();
        }
        return ctx;
    }();
    return pool->get_executor();
}

}  // namespace host
