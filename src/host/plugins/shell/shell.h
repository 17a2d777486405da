#pragma once
// The shell facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin shell_plugin();

}  // namespace host
