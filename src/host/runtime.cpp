// The two ways work changes thread: to the main loop (dispatch) and to the worker pool.
#include <boost/asio/thread_pool.hpp>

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
    static boost::asio::thread_pool* pool =
        new boost::asio::thread_pool(WORKERS);  // lives until the process ends
    return pool->get_executor();
}

}  // namespace host
