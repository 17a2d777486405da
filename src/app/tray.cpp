/*
 * Turns tray icon activity into named events for the page: create_tray registers one icon with id
 * "main" and tray_event_handler as its callback, and each event that tray_event_name can name is
 * emitted with the pointer's x and y.
 */
#include <nlohmann/json.hpp>

#include "app/app.h"

namespace tavori {

Result<void> create_tray(const host::App& app) {
    host::TrayIconSettings s;
    s.id = "main";
    s.icon = host::config(app).default_window_icon;
    s.on_event = tray_event_handler;
    return host::create_tray_icon(app, std::move(s));
}

std::optional<std::string> tray_event_name(const host::TrayEvent& event) {
    using K = host::TrayEventKind;
    using B = host::MouseButton;
    switch (event.kind) {
        case K::click:
            // Press and release alike: each is an event of its own.
            if (event.button == B::left) return "tray_mouseLeftClick";
            if (event.button == B::right) return "tray_contextMenu";
            // Clicks of any other button produce no event.
            return std::nullopt;
        case K::double_click:
            return "tray_mouseDoubleClick";
        case K::enter:
            return "tray_mouseEnter";
        case K::move:
            return "tray_mouseMove";
        case K::leave:
            return "tray_mouseLeave";
    }
    return std::nullopt;
}

void tray_event_handler(const host::App& app, const host::TrayEvent& event) {
    auto name = tray_event_name(event);
    if (!name) return;
    nlohmann::ordered_json payload;
    payload["x"] = event.x;
    payload["y"] = event.y;
    // The ordered payload is dumped and re-parsed so that emit gets a plain nlohmann::json object.
    host::emit(app, *name, nlohmann::json::parse(payload.dump()));
}

}  // namespace tavori
