#include "host/plugins/updater/updater.h"

namespace host {

Plugin updater_plugin() { return Plugin{"updater", nullptr, {}}; }

}  // namespace host
