#pragma once
// The encrypted vault facility: its key comes from the application's password hash, called
// only when the page opens a vault. Commands come with the permission checks.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

using PasswordHash = std::function<std::vector<uint8_t>(std::string_view password)>;

[[nodiscard]] Plugin vault_plugin(PasswordHash hash);

}  // namespace host
