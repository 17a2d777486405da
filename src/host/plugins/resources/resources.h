#pragma once
// The page's handle on the resource table: "plugin:resources|close" {rid}.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin resources_plugin();

}  // namespace host
