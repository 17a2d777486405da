// The command bridge: the page shim's two halves, one reply slot per call, and the routing of
// a call to a plugin's command or to the application's command handler.
#include <sodium.h>

#include <atomic>
#include <memory>

#include "common/json.h"
#include "host/detail/core.h"
#include "host/permissions.h"

namespace host {
namespace {

// The page side of the bridge, in two halves. Only this half lives in the page's own script
// world: it packs each call into a DOM event on the top window and settles the promise from
// the answering event. The launch key is nowhere in it.
constexpr const char* PAGE_SHIM = R"JS((function () {
  "use strict";
  const win = window;
  const on = EventTarget.prototype.addEventListener, fire = EventTarget.prototype.dispatchEvent;
  const Detail = CustomEvent, stringify = JSON.stringify, parse = JSON.parse;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1, nextId = 1;
  on.call(win, "__tavori_reply", function (e) {
    if (typeof e.detail !== "string") return;
    const r = parse(e.detail);
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    // The answer travels as JSON text: the reply channel does not keep object key order.
    const a = typeof r.text === "string" ? parse(r.text) : undefined;
    if (a && a.ok === true) p.resolve(a.value);
    else p.reject(a ? a.error : "the host refused the call");
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const call = { id: nextCall++, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        call.raw = Array.from(bytes);
      } else {
        call.args = args === undefined ? {} : args;
      }
      const text = stringify(call);
      pending.set(call.id, { resolve: resolve, reject: reject });
      fire.call(win, new Detail("__tavori_call", { detail: text }));
    });
  }
  function listen(event, fn) {
    const id = nextId++;
    handlers.set(id, { event: event, fn: fn });
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function () {
        handlers.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (e) { handlers.delete(id); throw e; });
  }
  function dispatch(event, payload) {
    for (const [id, h] of handlers) {
      if (h.event !== event) continue;
      try { h.fn({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__TAVORI__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// The other half runs in a script world of its own, where page scripts never run and whose
// objects they never see, injected into the top frame only. The message handler exists in
// that world alone, so no frame's page script can post to it at all; this half takes calls
// only while the top document is our own content, and holds the key in its closure.
constexpr const char* BRIDGE_WORLD = "tavori-bridge";
// add_bridge replaces @ORIGIN@ and @KEY@ before injection; the origin test keeps this half silent
// in frames and on foreign documents, and the key sent with every message is what
// on_bridge_message checks.
constexpr const char* BRIDGE_SHIM = R"JS((function () {
  "use strict";
  if (window.top !== window || location.origin !== "@ORIGIN@") return;
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers.bridge;
  const post = handler.postMessage.bind(handler);
  window.addEventListener("__tavori_call", function (e) {
    if (typeof e.detail !== "string") return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    const msg = Object.create(null);
    msg.key = key;
    msg.cmd = String(call.cmd);
    if (Array.isArray(call.raw)) msg.raw = call.raw;
    else msg.args = call.args === undefined ? {} : call.args;
    Object.freeze(msg);
    function reply(text) {
      const detail = JSON.stringify({ id: call.id, text: typeof text === "string" ? text : null });
      window.dispatchEvent(new CustomEvent("__tavori_reply", { detail: detail }));
    }
    post(msg).then(reply, function () { reply(null); });
  });
})();)JS";

// ---- responders -----------------------------------------------------------------------------

// One reply of WebKit, answered once on the main thread; dropped unanswered it still answers.
struct ReplySlot {
    // Holds its own reference to the WebKit reply until answer hands it over; null afterwards.
    WebKitScriptMessageReply* reply = nullptr;
    // The script context the answer string is created in, referenced like the reply.
    JSCContext* js = nullptr;
    // Set by the first answer; exchange makes any later answer, from any thread, a no-op.
    std::atomic<bool> done{false};

    void answer(const Answer& a) {
        if (done.exchange(true)) return;
        // The page parses this text, so a value answer of 3 travels as {"ok":true,"value":3} and
        // an error "x" as {"ok":false,"error":"x"}.
        std::string envelope =
            a ? "{\"ok\":true,\"value\":" + *a + "}" : "{\"ok\":false,\"error\":" + a.error() + "}";
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        // The fields are cleared before dispatch so the references pass to the queued task, which
        // alone releases them.
        reply = nullptr;
        js = nullptr;
        dispatch([r, c, envelope = std::move(envelope)] {
            // Runs later in the dispatched task: the envelope is returned as a JS string, then
            // both references taken in make_responder are dropped.
            JSCValue* v = jsc_value_new_string(c, envelope.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // Fires when the last Responder copy goes away; done keeps an already answered slot from
    // answering twice.
    ~ReplySlot() {
        if (!done) answer(answer_error(Json("the command ended without an answer")));
    }
};

// Every copy of the returned Responder shares one slot, so only the first call among them reaches
// the page.
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto slot = std::make_shared<ReplySlot>();
    slot->reply = webkit_script_message_reply_ref(reply);
    slot->js = JSC_CONTEXT(g_object_ref(js));
    return [slot](Answer a) { slot->answer(a); };
}

// ---- routing a call -------------------------------------------------------------------------

void route_plugin_call(const App& app, const std::string& label, bool own_content,
                       const std::string& cmd, Json args, bool raw, Responder respond) {
    // The permission check runs before the command lookup, so a refused call learns nothing about
    // which commands exist.
    Decision d = decide(app->context.permissions, cmd, Caller{label, label, own_content});
    if (!d.allowed) {
        respond(answer_error(Json(d.error)));
        return;
    }
    // split_key yields a facility and a command; the plugin registered under the facility must
    // hold that command.
    auto key = split_key(cmd);
    auto p = app->plugins.find(key->facility);
    if (p == app->plugins.end() || !p->second.commands.contains(key->command)) {
        respond(answer_error(Json("command " + cmd + " not found")));
        return;
    }
    // Plugin commands take only JSON objects, so a byte-array call is refused here after it passed
    // the permission check.
    if (raw) {
        respond(answer_error(Json("invalid args for command " + cmd + ": expected a JSON object")));
        return;
    }
    // Absent, null or non-object args reach the plugin as an empty object.
    if (!args.is_object()) args = Json::object();
    // The command gets the scopes the permission decision granted, and owns the responder from
    // here.
    p->second.commands.at(key->command)(
        std::move(args), CallContext{app, label, std::move(d.scopes)}, std::move(respond));
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WindowEntry*>(data);
    App app = window->owner->self.lock();
    if (!app) return FALSE;
    // Remote pages and foreign frames get nothing: no answer at all.
    if (!is_content_uri(webkit_web_view_get_uri(window->view))) return FALSE;
    // The message is read back as JSON text and parsed with the depth limit, so a too deep or
    // malformed message is dropped like one without a key.
    char* text = jsc_value_to_json(message, 0);
    if (!text) return FALSE;
    Json msg = tavori::parse_json(text);
    g_free(text);
    if (!msg.is_object()) return FALSE;
    auto key = msg.find("key");
    if (key == msg.end() || !key->is_string()) return FALSE;
    const std::string& given = key->get_ref<const std::string&>();
    const std::string& expected = app->bridge_key;
    // Sizes are compared first since sodium_memcmp needs equal lengths; it then takes the same
    // time wherever the keys differ.
    if (given.size() != expected.size() ||
        sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        return FALSE;
    }
    auto cmd_it = msg.find("cmd");
    if (cmd_it == msg.end() || !cmd_it->is_string()) return FALSE;
    std::string cmd = cmd_it->get<std::string>();

    // From here on every path answers: the responder either goes to a handler or answers itself.
    Responder respond = make_responder(reply, jsc_value_get_context(message));
    Invoke call;
    call.cmd = cmd;
    call.window = window->label;
    call.respond = respond;
    // A raw call carries bytes, with any entry that is not an unsigned number read as 0; without
    // raw, args is taken as sent, or stays null when absent.
    if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_array()) {
        std::vector<uint8_t> bytes;
        for (const auto& b : *raw) bytes.push_back(b.is_number_unsigned() ? b.get<uint8_t>() : 0);
        call.raw = std::move(bytes);
    } else if (auto args = msg.find("args"); args != msg.end()) {
        call.args = *args;
    }

    // Names with the plugin: prefix go to the plugin table; all others go to the application's
    // handler.
    if (cmd.starts_with("plugin:")) {
        route_plugin_call(app, window->label, is_content_uri(webkit_web_view_get_uri(window->view)),
                          cmd, std::move(call.args), call.raw.has_value(), std::move(respond));
        return TRUE;
    }
    // The handler returns false for a command it does not take, which is answered like a missing
    // handler.
    if (!app->command_handler || !app->command_handler(call)) {
        respond(answer_error(Json("command " + cmd + " not found")));
    }
    return TRUE;
}

}  // namespace

Answer answer_value(const Json& value) {
    // Compact text with non-ASCII kept as UTF-8; invalid UTF-8 inside strings becomes U+FFFD
    // instead of making dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
Answer answer_error(const Json& value) {
    return tl::unexpected(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// 32 random bytes from libsodium, returned as 64 lowercase hex characters; the string is copied
// out of hex before the buffer goes away.
std::string new_bridge_key() {
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    char hex[sizeof key * 2 + 1];
    return sodium_bin2hex(hex, sizeof hex, key, sizeof key);
}

Result<void> add_bridge(WindowEntry& window, WebKitUserContentManager* content) {
    App app = window.owner->self.lock();
    if (!app) return tavori::fail("the application is gone");
    std::string bridge = BRIDGE_SHIM;
    // The lengths 8 and 5 are those of "@ORIGIN@" and "@KEY@"; each placeholder occurs once in
    // BRIDGE_SHIM.
    bridge.replace(bridge.find("@ORIGIN@"), 8, CONTENT_ORIGIN);
    bridge.replace(bridge.find("@KEY@"), 5, app->bridge_key);
    // Both scripts run at document start in the top frame, the bridge half in its own world and
    // the page half in the page's world.
    for (WebKitUserScript* script :
         {webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                           BRIDGE_WORLD, nullptr, nullptr),
          webkit_user_script_new(PAGE_SHIM, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
        // The content manager keeps its own reference, so each script is released right after
        // adding.
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // The handler is registered only in BRIDGE_WORLD, matching
    // window.webkit.messageHandlers.bridge in the bridge half.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                                BRIDGE_WORLD))
        return tavori::fail("cannot register the command bridge");
    // The handler receives the window entry's address, so that entry must stay in place for as
    // long as the content manager can emit this signal.
    g_signal_connect(content, "script-message-with-reply-received::bridge",
                     G_CALLBACK(on_bridge_message), &window);
    return {};
}

}  // namespace host
