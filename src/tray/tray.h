#pragma once
// The tray icon, whose pointer events go to the page, and the second-launch callback.
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace tavori {

[[nodiscard]] Status create_tray(const host::App& app);

// The page event of a tray event, or nullopt (a middle click, an unknown button).
[[nodiscard]] std::optional<std::string> tray_event_name(const host::TrayEvent& event);

void tray_event_handler(const host::App& app, const host::TrayEvent& event);

void focus_existing_window(const host::App& app, std::vector<std::string> argv, std::string cwd);

}  // namespace tavori
