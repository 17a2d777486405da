#include "host/plugins/dialog/dialog.h"

namespace host {

Plugin dialog_plugin() { return Plugin{"dialog", nullptr, {}}; }

}  // namespace host
