/*
 * Keeps one table of id-keyed resources per application, stored as the app's managed state and
 * made on first use under a static lock so two callers never create two tables. Adding hands out
 * ids from a counter; a lookup returns the value only when the stored type_index matches. Closing
 * one id, or every entry of a window, moves the entries out under the table's mutex and runs their
 * on_close callbacks only after that lock is released, so a closer may call back into this table.
 */
#include "host/resources.h"

#include <map>
#include <mutex>
#include <vector>

namespace host {
namespace {

struct Entry {
    std::string window;
    std::type_index type;
    std::shared_ptr<void> value;
    std::function<void()> on_close;
};

struct ResourceTable {
    std::mutex mutex;
    std::map<ResourceId, Entry> entries;
    // Ids start at 1 and only grow, so a closed id is not handed out again while the table lives.
    ResourceId next = 1;
};

std::shared_ptr<ResourceTable> table(const App& app) {
    static std::mutex creating;
    std::lock_guard lock(creating);
    auto t = managed<ResourceTable>(app);
    if (!t) {
        t = std::make_shared<ResourceTable>();
        manage(app, t);
    }
    return t;
}

// Outside the table's lock: a closing entry may free other resources.
void run_closers(std::vector<Entry>& gone) {
    for (auto& e : gone)
        if (e.on_close) e.on_close();
    gone.clear();
}

}  // namespace

ResourceId add_resource_of(const App& app, const std::string& window, std::type_index type,
                           std::shared_ptr<void> value, std::function<void()> on_close) {
    auto t = table(app);
    std::lock_guard lock(t->mutex);
    ResourceId id = t->next++;
    t->entries.emplace(id, Entry{window, type, std::move(value), std::move(on_close)});
    return id;
}

std::shared_ptr<void> find_resource_of(const App& app, ResourceId id, std::type_index type) {
    auto t = table(app);
    std::lock_guard lock(t->mutex);
    auto it = t->entries.find(id);
    // A known id stored under another type answers null like an unknown one, which is what lets
    // find_resource<T> static_pointer_cast the result unchecked.
    if (it == t->entries.end() || it->second.type != type) return nullptr;
    return it->second.value;
}

bool close_resource(const App& app, ResourceId id) {
    auto t = table(app);
    std::vector<Entry> gone;
    {
        std::lock_guard lock(t->mutex);
        auto it = t->entries.find(id);
        if (it == t->entries.end()) return false;
        // Moved out so both on_close and the entry's hold on the value are released by
        // run_closers, outside the lock.
        gone.push_back(std::move(it->second));
        t->entries.erase(it);
    }
    run_closers(gone);
    return true;
}

void close_window_resources(const App& app, const std::string& window) {
    auto t = table(app);
    std::vector<Entry> gone;
    {
        std::lock_guard lock(t->mutex);
        for (auto it = t->entries.begin(); it != t->entries.end();) {
            if (it->second.window == window) {
                gone.push_back(std::move(it->second));
                it = t->entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Entries are erased from the table before any closer runs, so a closer that looks them up
    // finds nothing.
    run_closers(gone);
}

Result<ResourceId> resource_arg(const Json& args, const char* key, const char* command) {
    return unsigned_arg(args, key, command);
}

std::string invalid_resource(ResourceId rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
}

}  // namespace host
