#include "host/plugins/http/http.h"

namespace host {

Plugin http_plugin() { return Plugin{"http", nullptr, {}}; }

}  // namespace host
