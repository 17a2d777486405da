// Events to the pages that listen for them and to native listeners, always on the main thread.
#include "host/detail/state.h"

namespace host {
namespace {

// Delivers to every window, or only to the window labelled *target. An unknown label reaches
// nobody. Native listeners are called only for a broadcast (null target). Their functions are
// copied under the mutex and called after it is released, so a listener may call listen_native or
// unlisten_native itself.
void emit_on_main(const App& app, const std::string* target, const std::string& event,
                  const Json& payload) {
    for (auto& [label, w] : app->windows) {
        if (target && label != *target) continue;
        deliver_event(*w, event, payload);
    }
    if (target) return;
    std::vector<std::function<void(const Json&)>> fns;
    {
        std::lock_guard lock(app->mutex);
        for (const auto& [id, l] : app->native_listeners)
            if (l.event == event) fns.push_back(l.fn);
    }
    for (auto& f : fns) f(payload);
}

}  // namespace

// A page that registered no listener for the event gets no script call at all. Invalid UTF-8 in
// the payload is replaced instead of throwing, and the script dispatches only if the shim's global
// exists.
void deliver_event(WindowEntry& window, const std::string& event, const Json& payload) {
    if (!window.listeners.contains(event)) return;
    // The payload goes as an argument, never spliced into the script's text.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        window.view, "if (window.__TAVORI__) window.__TAVORI__.__dispatch(e, JSON.parse(p));", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Callable from any thread. Only the dispatched closure touches the windows map, and it runs later
// on the main thread.
void emit(const App& app, std::string event, Json payload) {
    dispatch([app, event = std::move(event), payload = std::move(payload)] {
        emit_on_main(app, nullptr, event, payload);
    });
}

void emit_to(const App& app, std::string label, std::string event, Json payload) {
    dispatch([app, label = std::move(label), event = std::move(event),
              payload = std::move(payload)] { emit_on_main(app, &label, event, payload); });
}

// Ids come from a counter under the mutex starting at 1, so each registration gets its own id.
// Unlistening an unknown id does nothing.
uint64_t listen_native(const App& app, std::string event, std::function<void(const Json&)> fn) {
    std::lock_guard lock(app->mutex);
    uint64_t id = app->next_listener++;
    app->native_listeners.emplace(id, AppState::NativeListener{std::move(event), std::move(fn)});
    return id;
}

void unlisten_native(const App& app, uint64_t id) {
    std::lock_guard lock(app->mutex);
    app->native_listeners.erase(id);
}

}  // namespace host
