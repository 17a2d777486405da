#pragma once
// The websocket facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin websocket_plugin();

}  // namespace host
