#pragma once
// The fs facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin fs_plugin();

}  // namespace host
