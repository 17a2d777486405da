#pragma once
// JSON key-value stores, one file each in the application's data folder. Every change is
// written through at once (a temporary file, fsync, rename), so a crash loses nothing
// that was answered as done. The same store object serves the page and native readers.
#include <optional>
#include <string_view>

#include "host/host.h"

namespace host {

[[nodiscard]] Plugin store_plugin();

// The value under key of the store file (relative to the data folder); nullopt when the
// store or the key does not exist. Any thread.
[[nodiscard]] Result<std::optional<Json>> store_read(const App& app, std::string_view file,
                                                     std::string_view key);

}  // namespace host
