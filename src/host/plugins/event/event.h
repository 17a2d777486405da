#pragma once
// Events between the page and the host: listen, unlisten, emit, emit_to.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin event_plugin();

}  // namespace host
