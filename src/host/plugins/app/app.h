#pragma once
// The core "app" plugin: the application's identity and the host's own version.
#include "host/host.h"

namespace host {

// The version of this host layer, answered by "host_version".
inline constexpr std::string_view HOST_VERSION = "1.0.0";

[[nodiscard]] Plugin app_plugin();

}  // namespace host
