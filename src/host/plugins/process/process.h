#pragma once
// Process exit with a code, and restart.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin process_plugin();

}  // namespace host
