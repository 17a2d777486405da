#pragma once
// The application's identity for the page: name, version, identifier, and the web view's version.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin app_plugin();

}  // namespace host
