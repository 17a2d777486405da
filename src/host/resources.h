#pragma once
// Long-lived things the page holds by id (an image, a connection, a vault, an update):
// one table per application, each entry owned by the window that made it. The page frees
// one with "plugin:resources|close"; a window that goes away frees all of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "host/args.h"
#include "host/host.h"

namespace host {

using ResourceId = uint64_t;

// on_close runs once when the entry is freed (closed by the page, or its window went away);
// the value itself lives on while other holders keep it.
[[nodiscard]] ResourceId add_resource_of(const App& app, const std::string& window,
                                         std::type_index type, std::shared_ptr<void> value,
                                         std::function<void()> on_close);

// The entry, or null when the id is unknown or names something of another type.
[[nodiscard]] std::shared_ptr<void> find_resource_of(const App& app, ResourceId id,
                                                     std::type_index type);

template <class T>
[[nodiscard]] ResourceId add_resource(const App& app, const std::string& window,
                                      std::shared_ptr<T> value,
                                      std::function<void()> on_close = nullptr) {
    return add_resource_of(app, window, typeid(T), std::move(value), std::move(on_close));
}
template <class T>
[[nodiscard]] std::shared_ptr<T> find_resource(const App& app, ResourceId id) {
    return std::static_pointer_cast<T>(find_resource_of(app, id, typeid(T)));
}

// Frees one entry; false when there was none.
bool close_resource(const App& app, ResourceId id);

// Frees every entry the window holds; called when its page or the window goes away.
void close_window_resources(const App& app, const std::string& window);

// The resource id of the command argument `key`, or an argument error naming the command.
[[nodiscard]] Result<ResourceId> resource_arg(const Json& args, const char* key,
                                              const char* command);

// "resource id <rid> is invalid": what a command answers for an id that names nothing of its kind.
[[nodiscard]] std::string invalid_resource(ResourceId rid);

template <class T>
using ResourceCommand = std::function<void(std::shared_ptr<T> resource, ResourceId rid, Json args,
                                           CallContext ctx, Responder respond)>;

// A command on the resource of type T that the argument "rid" names. The argument's error, and
// unknown(rid) for an id that names no T, are answered here; fn gets the resource.
template <class T>
[[nodiscard]] PluginCommand resource_command(
    const char* command, ResourceCommand<T> fn,
    std::string (*unknown)(ResourceId) = invalid_resource) {
    return [command, fn = std::move(fn), unknown](Json args, CallContext ctx, Responder respond) {
        auto rid = resource_arg(args, "rid", command);
        if (!rid) return respond(answer_failure(rid.error()));
        auto resource = find_resource<T>(ctx.app, *rid);
        if (!resource) return respond(answer_error(Json(unknown(*rid))));
        fn(std::move(resource), *rid, std::move(args), std::move(ctx), std::move(respond));
    };
}

}  // namespace host
