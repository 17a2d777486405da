#include "host/plugins/fs/fs.h"

namespace host {

Plugin fs_plugin() { return Plugin{"fs", nullptr, {}}; }

}  // namespace host
