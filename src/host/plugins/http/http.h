#pragma once
// The http facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin http_plugin();

}  // namespace host
