#pragma once
// The page's tray icons: new, get_by_id, remove_by_id and the setters; see docs/bridge.md.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin tray_plugin();

}  // namespace host
