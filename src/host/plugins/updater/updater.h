#pragma once
// The updater facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin updater_plugin();

}  // namespace host
