#include "host/resources.h"

#include <map>
#include <mutex>

#include "host/plugin_args.h"

namespace host {
namespace {

struct ResourceTable {
    std::mutex mutex;
    std::map<uint64_t, std::pair<std::type_index, std::shared_ptr<void>>> entries;
    uint64_t next = 1;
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

}  // namespace

uint64_t add_resource(const App& app, std::type_index type, std::shared_ptr<void> value) {
    auto t = table(app);
    std::lock_guard lock(t->mutex);
    uint64_t rid = t->next++;
    t->entries.emplace(rid, std::make_pair(type, std::move(value)));
    return rid;
}

std::shared_ptr<void> find_resource(const App& app, std::type_index type, uint64_t rid) {
    auto t = table(app);
    std::lock_guard lock(t->mutex);
    auto it = t->entries.find(rid);
    if (it == t->entries.end() || it->second.first != type) return nullptr;
    return it->second.second;
}

bool close_resource(const App& app, uint64_t rid) {
    auto t = table(app);
    std::shared_ptr<void> gone;  // destroyed outside the lock
    std::lock_guard lock(t->mutex);
    auto it = t->entries.find(rid);
    if (it == t->entries.end()) return false;
    gone = std::move(it->second.second);
    t->entries.erase(it);
    return true;
}

Plugin resources_plugin() {
    Plugin p;
    p.name = "resources";
    p.commands["close"] = [](Json args, CallContext ctx, Responder respond) {
        auto rid = rid_arg(args);
        if (!rid) return respond(bad_args("close", "rid", "expected a resource id"));
        if (!close_resource(ctx.app, *rid))
            return respond(
                answer_error(Json("resource id " + std::to_string(*rid) + " is invalid")));
        respond(answer_value(Json()));
    };
    return p;
}

}  // namespace host
