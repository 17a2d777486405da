#include "host/plugins/websocket/websocket.h"

namespace host {

Plugin websocket_plugin() { return Plugin{"websocket", nullptr, {}}; }

}  // namespace host
