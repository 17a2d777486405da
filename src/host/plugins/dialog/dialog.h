#pragma once
// The dialog facility. Registered in its place; its commands come with the permission checks.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin dialog_plugin();

}  // namespace host
