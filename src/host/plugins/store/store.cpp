/*
 * Keeps named JSON object stores loaded from files under the application's data folder and serves
 * them to the page by resource id. The load and get_store commands turn a path into a Store,
 * cached in Stores under its normalized name, and answer a numeric id recorded in by_rid. Every
 * other command is posted to the shared strand, finds the Store by that id, locks the Store's
 * mutex and runs one operation. Changes go through change, which writes the file before updating
 * memory. store_read opens the same cached Store but skips the strand and relies on the Store's
 * mutex alone.
 */
#include "host/plugins/store/store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "common/files.h"
#include "common/json.h"
#include "host/args.h"

namespace host {
namespace {

using OrderedJson = nlohmann::ordered_json;

// One loaded store: its file, its parsed object, and the mutex that every reader and writer of
// data holds.
struct Store {
    std::filesystem::path file;
    std::mutex mutex;
    OrderedJson data = OrderedJson::object();
};

// Shared registry, set up once per application. Its mutex guards both maps and next_rid but not
// the stores' contents.
struct Stores {
    std::filesystem::path root;
    std::mutex mutex;
    // Keyed by the normalized name from checked_name, so "a//b.json" and "a/b.json" share one
    // Store.
    std::map<std::string, std::shared_ptr<Store>> by_path;
    // Entries are never removed here, so once a Store has an id it stays reachable through it for
    // the rest of the run.
    std::map<uint64_t, std::shared_ptr<Store>> by_rid;
    uint64_t next_rid = 1;
    // One strand keeps the page's changes in the order they were sent.
    boost::asio::strand<boost::asio::any_io_executor> strand{runtime()};
};

// Accepts only relative names with no "." or ".." component and returns the normalized form that
// becomes the cache key. "../x.json" and "a/./b" are refused, and "a//b" becomes "a/b".
Result<std::string> checked_name(std::string_view name) {
    std::filesystem::path p(name);
    // The system would see the name only up to a NUL: two names, one file.
    if (name.empty() || p.is_absolute() || name.find('\0') != std::string_view::npos)
        return tavori::fail("invalid store path: " + std::string(name));
    for (const auto& part : p)
        if (part == ".." || part == ".")
            return tavori::fail("invalid store path: " + std::string(name));
    return p.lexically_normal().string();
}

// Writes the whole store beside its file and renames it over; mode 0600.
Result<void> write_file_atomically(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    // Parent folders are created first, so a nested name such as "sub/a.json" can be written on
    // its first change.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return tavori::fail("cannot create " + file.parent_path().string() + ": " + ec.message());
    if (auto st = tavori::replace_file(file, text); !st)
        return tavori::os_failure("cannot write " + file.string(), st.error().code);
    return {};
}

// A missing file is an empty store (exists = false); one that is there but cannot be read
// is a failure, so that nothing is ever written over it.
Result<OrderedJson> read_store(const std::filesystem::path& file, bool& exists) {
    auto data = tavori::read_store_file(file);
    if (!data) return tl::unexpected(data.error());
    // The read result is an optional inside the Result: an empty optional means the file is
    // missing, which is reported through exists rather than as an error.
    exists = data->has_value();
    return exists ? std::move(**data) : OrderedJson::object();
}

std::shared_ptr<Stores> stores_of(const App& app) {
    return managed<Stores>(app);
}

// Finds or loads a store. create: a missing file gives an empty store (else nullptr).
Result<std::shared_ptr<Store>> open_store(Stores& stores, std::string_view name, bool create) {
    auto checked = checked_name(name);
    if (!checked) return tl::unexpected(checked.error());
    // The registry lock is held across the file read, so two requests for the same new name load
    // it only once and share one Store.
    std::lock_guard lock(stores.mutex);
    if (auto it = stores.by_path.find(*checked); it != stores.by_path.end()) return it->second;
    auto store = std::make_shared<Store>();
    store->file = stores.root / *checked;
    bool exists = false;
    auto data = read_store(store->file, exists);
    if (!data) return tl::unexpected(data.error());
    // A missing file with create false is not cached, so a later load of the same name still
    // creates it. With create true the empty store is cached, but no file is written until the
    // first change.
    if (!exists && !create) return std::shared_ptr<Store>();
    store->data = std::move(*data);
    stores.by_path.emplace(*checked, store);
    return store;
}

// Scans by_rid for an existing entry, so loading the same name twice answers the same id. The
// first load of "a.json" gets 1, a second load of it gets 1 again, and another store then gets 2.
uint64_t rid_of(Stores& stores, const std::shared_ptr<Store>& store) {
    std::lock_guard lock(stores.mutex);
    for (const auto& [rid, s] : stores.by_rid)
        if (s == store) return rid;
    uint64_t rid = stores.next_rid++;
    stores.by_rid.emplace(rid, store);
    return rid;
}

// Applies change to a copy, writes it, and only then keeps it.
Result<void> change(Store& s, const std::function<void(OrderedJson&)>& fn) {
    // If the write fails, s.data keeps its old value and the error is answered, so memory never
    // runs ahead of the file.
    OrderedJson next = s.data;
    fn(next);
    if (auto st = write_file_atomically(s.file, next.dump(2)); !st) return st;
    s.data = std::move(next);
    return {};
}

using StoreOp = std::function<Answer(Stores&, Store&, const Json& args)>;

// The facility's boundary: whatever throws inside a command becomes its error answer.
template <class Fn>
void answer_safely(const Responder& respond, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        respond(answer_error(Json(std::string("the store failed: ") + e.what())));
    }
}

// A command on an open store, run in order on the stores' strand.
PluginCommand on_store(std::string cmd, StoreOp op) {
    return
        [cmd = std::move(cmd), op = std::move(op)](Json args, CallContext ctx, Responder respond) {
            auto stores = stores_of(ctx.app);
            boost::asio::post(stores->strand, [stores, cmd, op, args = std::move(args), respond] {
                answer_safely(respond, [&] {
                    auto rid = args.find("rid");
                    if (rid == args.end() || !rid->is_number_unsigned())
                        return respond(missing_arg(cmd, "rid"));
                    std::shared_ptr<Store> store;
                    {
                        // The registry lock is released before the store's lock is taken, so a
                        // slow operation on one store does not hold up opening others.
                        std::lock_guard lock(stores->mutex);
                        if (auto it = stores->by_rid.find(rid->get<uint64_t>());
                            it != stores->by_rid.end())
                            store = it->second;
                    }
                    if (!store)
                        return respond(answer_error(Json("no store with this resource id")));
                    // The op runs under the store's mutex, so store_read on another thread sees
                    // data either before or after a change, never in between.
                    std::lock_guard lock(store->mutex);
                    respond(op(*stores, *store, args));
                });
            });
        };
}

// The value defaults to null, which is what set and clear answer.
Answer status_answer(const Result<void>& st, Json value = nullptr) {
    return st ? answer_value(value) : answer_error(Json(st.error().message));
}

}  // namespace

Plugin store_plugin() {
    Plugin p;
    p.name = "store";
    p.setup = [](const App& app, const Json&) -> Result<void> {
        // Setup fails, and the plugin with it, when the data folder variable cannot be resolved.
        auto root = resolve_path_variable(app, "$APPDATA");
        if (!root) return tl::unexpected(root.error());
        auto stores = std::make_shared<Stores>();
        stores->root = *root;
        manage(app, stores);
        return {};
    };
    // create selects load, where a missing file gives an empty store, or get_store, where a
    // missing file answers null. It also picks which command name appears in the missing-argument
    // error.
    auto by_path = [](bool create) {
        return [create](Json args, CallContext ctx, Responder respond) {
            auto stores = stores_of(ctx.app);
            boost::asio::post(stores->strand, [stores, create, args = std::move(args), respond] {
                answer_safely(respond, [&] {
                    auto path = args.find("path");
                    if (path == args.end() || !path->is_string())
                        return respond(missing_arg(create ? "load" : "get_store", "path"));
                    auto store = open_store(*stores, path->get<std::string>(), create);
                    if (!store) return respond(answer_error(Json(store.error().message)));
                    if (!*store) return respond(answer_value(Json(nullptr)));
                    respond(answer_value(Json(rid_of(*stores, *store))));
                });
            });
        };
    };
    p.commands["load"] = by_path(true);
    p.commands["get_store"] = by_path(false);
    p.commands["set"] = on_store("set", [](Stores&, Store& s, const Json& a) {
        auto key = a.find("key");
        if (key == a.end() || !key->is_string()) return missing_arg("set", "key");
        // The page's value is converted to the ordered JSON type by a dump and parse round trip. A
        // missing "value" is stored as null.
        OrderedJson value = OrderedJson::parse(a.value("value", Json(nullptr)).dump());
        return status_answer(
            change(s, [&](OrderedJson& d) { d[key->get<std::string>()] = value; }));
    });
    p.commands["get"] = on_store("get", [](Stores&, Store& s, const Json& a) {
        auto key = a.find("key");
        if (key == a.end() || !key->is_string()) return missing_arg("get", "key");
        auto it = s.data.find(key->get<std::string>());
        // The answer pairs the value with a found flag so that a stored null and a missing key can
        // be told apart: [null, true] versus [null, false].
        if (it == s.data.end()) return answer_value(Json::array({nullptr, false}));
        return answer_value(Json::array({Json::parse(it->dump()), true}));
    });
    p.commands["has"] = on_store("has", [](Stores&, Store& s, const Json& a) {
        auto key = a.find("key");
        if (key == a.end() || !key->is_string()) return missing_arg("has", "key");
        return answer_value(Json(s.data.contains(key->get<std::string>())));
    });
    p.commands["delete"] = on_store("delete", [](Stores&, Store& s, const Json& a) {
        auto key = a.find("key");
        if (key == a.end() || !key->is_string()) return missing_arg("delete", "key");
        std::string k = key->get<std::string>();
        // Deleting a key that is not there answers false and writes nothing.
        if (!s.data.contains(k)) return answer_value(Json(false));
        auto st = change(s, [&](OrderedJson& d) { d.erase(k); });
        return status_answer(st, Json(true));
    });
    auto clear = [](Stores&, Store& s, const Json&) {
        return status_answer(change(s, [](OrderedJson& d) { d = OrderedJson::object(); }));
    };
    p.commands["clear"] = on_store("clear", clear);
    p.commands["reset"] = on_store("reset", clear);  // no defaults are configured
    p.commands["keys"] = on_store("keys", [](Stores&, Store& s, const Json&) {
        Json out = Json::array();
        // items() on the ordered object follows insertion order, so keys, values and entries are
        // listed in the order their keys were first set.
        for (const auto& [k, v] : s.data.items()) out.push_back(k);
        return answer_value(out);
    });
    p.commands["values"] = on_store("values", [](Stores&, Store& s, const Json&) {
        Json out = Json::array();
        for (const auto& [k, v] : s.data.items()) out.push_back(Json::parse(v.dump()));
        return answer_value(out);
    });
    p.commands["entries"] = on_store("entries", [](Stores&, Store& s, const Json&) {
        Json out = Json::array();
        for (const auto& [k, v] : s.data.items())
            out.push_back(Json::array({k, Json::parse(v.dump())}));
        return answer_value(out);
    });
    p.commands["length"] = on_store(
        "length", [](Stores&, Store& s, const Json&) { return answer_value(Json(s.data.size())); });
    // Replaces memory with the file's current content. A file that is now missing empties the
    // store in memory only, and a read failure leaves data unchanged.
    p.commands["reload"] = on_store("reload", [](Stores&, Store& s, const Json&) {
        bool exists = false;
        auto data = read_store(s.file, exists);
        if (!data) return answer_error(Json(data.error().message));
        s.data = std::move(*data);
        return answer_value(Json(nullptr));
    });
    // Rewrites the file from memory even when nothing has changed.
    p.commands["save"] = on_store("save", [](Stores&, Store& s, const Json&) {
        return status_answer(write_file_atomically(s.file, s.data.dump(2)));
    });
    return p;
}

// Native reader. It opens without creating, so an unknown file answers nullopt, and it bypasses
// the strand, taking only the Store's mutex.
Result<std::optional<Json>> store_read(const App& app, std::string_view file,
                                       std::string_view key) {
    auto stores = stores_of(app);
    if (!stores) return tavori::fail("the store facility is not registered");
    auto store = open_store(*stores, file, false);
    if (!store) return tl::unexpected(store.error());
    if (!*store) return std::optional<Json>();
    std::lock_guard lock((*store)->mutex);
    auto it = (*store)->data.find(std::string(key));
    if (it == (*store)->data.end()) return std::optional<Json>();
    // The entry is re-parsed from the ordered type into a plain Json, so the caller gets a value
    // separate from the store's data.
    return std::optional<Json>(Json::parse(it->dump()));
}

}  // namespace host
