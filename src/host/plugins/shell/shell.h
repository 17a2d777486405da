#pragma once
// The shell facility: execute runs a program that the scope names, with its arguments fitted
// to the entry, without a shell; kill ends such a child; open hands a web, mail or phone link
// to the system opener.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin shell_plugin();

}  // namespace host
