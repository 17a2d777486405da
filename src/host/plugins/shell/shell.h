#pragma once
// The shell facility: execute runs a program that the scope names, with its arguments fitted
// to the entry, without a shell; kill ends such a child; open hands a web, mail or phone link
// to the system opener.
#include <string>

#include "host/host.h"

namespace host {

struct ShellSettings {
    std::string opener = "xdg-open";  // the system opener; tests name a stand-in
};

[[nodiscard]] Plugin shell_plugin(ShellSettings settings);

}  // namespace host
