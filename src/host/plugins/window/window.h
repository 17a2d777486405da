#pragma once
// The page's commands on windows ("window") and on their web views ("webview"), one web view
// per window, labelled like it. Sizes and positions are physical pixels.
#include "host/host.h"

namespace host {

[[nodiscard]] Plugin window_plugin();
[[nodiscard]] Plugin webview_plugin();

}  // namespace host
