#pragma once
// The fs facility: files and folders inside the scope the permission list gives, with paths
// absolute or relative to a baseDir (see docs/bridge.md).
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin fs_plugin();

}  // namespace host
