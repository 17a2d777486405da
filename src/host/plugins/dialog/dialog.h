#pragma once
// The dialog facility: native GTK message, ask, confirm, open and save dialogs, modal to the
// calling window. Picked paths are only handed back; they widen no scope.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin dialog_plugin();

}  // namespace host
