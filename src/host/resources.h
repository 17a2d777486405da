#pragma once
// Long-lived things the page holds by id (a file handle, a fetch, a line reader): one table
// per application; "plugin:resources|close" frees an entry.
#include <cstdint>
#include <memory>
#include <typeindex>

#include "host/host.h"

namespace host {

[[nodiscard]] uint64_t add_resource(const App& app, std::type_index type,
                                    std::shared_ptr<void> value);
// Null when the id is unknown or names a thing of another type.
[[nodiscard]] std::shared_ptr<void> find_resource(const App& app, std::type_index type,
                                                  uint64_t rid);
// False when the id was unknown. The thing itself lives on while someone still holds it.
bool close_resource(const App& app, uint64_t rid);

template <class T>
[[nodiscard]] uint64_t add_resource(const App& app, std::shared_ptr<T> value) {
    return add_resource(app, typeid(T), std::move(value));
}
template <class T>
[[nodiscard]] std::shared_ptr<T> find_resource(const App& app, uint64_t rid) {
    return std::static_pointer_cast<T>(find_resource(app, typeid(T), rid));
}

// The core "resources" plugin: close {rid}.
[[nodiscard]] Plugin resources_plugin();

}  // namespace host
