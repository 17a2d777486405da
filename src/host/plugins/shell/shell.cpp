#include "host/plugins/shell/shell.h"

namespace host {

Plugin shell_plugin() { return Plugin{"shell", nullptr, {}}; }

}  // namespace host
