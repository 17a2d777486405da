/*
 * Runs the host: the two-part page bridge, the content and asset URI schemes, navigation policy,
 * windows, automation hooks, events, shared state, and process exit or restart. A page call goes
 * as a DOM event from the page shim to the isolated bridge script, which posts it with the launch
 * key to on_bridge_message. After the URI and key checks, the call reaches a plugin command or the
 * application's handler, and a ReplySlot answers on the main thread. Scheme requests are served on
 * the runtime pool and finished on the main thread through dispatch. The windows map is
 * main-thread only, while listeners, managed state, the log sink and exit hooks share AppState's
 * mutex.
 */
#include "host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would shadow our Status
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "common/json.h"
#include "host/detail/state.h"
#include "host/permissions.h"
#include "host/plugins/path/path.h"
#include "host/resources.h"
#include "host/plugins/image/image.h"
#include "host/plugins/menu/menu.h"
#include "host/plugins/resources/resources.h"
#include "host/scope.h"

namespace host {
namespace {

// Filled by set_process_args. It is read by process_args, by the --automation check in build, and
// by restart_process, which re-executes with the same arguments.
std::vector<std::string> g_args;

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
// create_window replaces @ORIGIN@ and @KEY@ once each with the content origin and the launch key.
// In a subframe or on any other origin the script returns at once and adds no listener. A rejected
// post is answered with null, so the page's promise still settles, rejected with the refusal
// message.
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

// Lists /proc/self/fd and marks every descriptor above 2 close-on-exec, so standard input, output
// and error stay inherited. If /proc cannot be read, the error is ignored and nothing is marked.
void close_on_exec_all() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A name that is not a number gives 0 from atoi and is skipped by the > 2 test.
        int fd = std::atoi(e.path().filename().c_str());
        if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

// With origin O, both O and O/page.html match, while Oextra.example does not, because the prefix
// must end in a slash.
bool is_content_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    std::string prefix = std::string(CONTENT_ORIGIN) + "/";
    return u == CONTENT_ORIGIN || u.starts_with(prefix);
}

// Anything containing :// is returned unchanged as a full URL. Otherwise leading slashes are
// stripped and the rest goes under the origin: "/index.html", "index.html" and "//index.html" all
// give O/index.html, and an empty page gives O/.
std::string content_url(const std::string& page) {
    if (page.find("://") != std::string::npos) return page;
    std::string p = page;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    return std::string(CONTENT_ORIGIN) + "/" + p;
}

App app_of(gpointer data) { return static_cast<AppState*>(data)->self.lock(); }

// ---- responders -----------------------------------------------------------------------------

// One reply of WebKit, answered once on the main thread; dropped unanswered it still answers.
struct ReplySlot {
    // The slot owns these references until answer hands them to the main-thread closure, which
    // releases them.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    // Atomic so that only the first answer is sent, whichever thread gives it.
    std::atomic<bool> done{false};

    // The answer is already JSON text, from answer_value or answer_error. A value v becomes
    // {"ok":true,"value":v} and an error e becomes {"ok":false,"error":e}, which the page shim
    // resolves or rejects. WebKit's reply is completed on the main thread through dispatch,
    // whichever thread answered.
    void answer(const Answer& a) {
        if (done.exchange(true)) return;
        std::string envelope = a ? "{\"ok\":true,\"value\":" + *a + "}"
                                 : "{\"ok\":false,\"error\":" + a.error() + "}";
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        // Cleared because the references now belong to the closure, which may run after the slot
        // is gone.
        reply = nullptr;
        js = nullptr;
        dispatch([r, c, envelope = std::move(envelope)] {
            JSCValue* v = jsc_value_new_string(c, envelope.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // A responder dropped without being called still settles the page's promise with an error once
    // the last copy of the shared slot is destroyed.
    ~ReplySlot() {
        if (!done) answer(answer_error(Json("the command ended without an answer")));
    }
};

// Takes its own references, because the reply and context passed to the signal handler are only
// borrowed. Every copy of the returned function shares one slot, so at most one answer is sent.
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto slot = std::make_shared<ReplySlot>();
    slot->reply = webkit_script_message_reply_ref(reply);
    slot->js = JSC_CONTEXT(g_object_ref(js));
    return [slot](Answer a) { slot->answer(a); };
}

// ---- routing a call -------------------------------------------------------------------------

void route_plugin_call(const App& app, const std::string& label, bool own_content, const std::string& cmd,
                       Json args, bool raw, Responder respond) {
    // The window label fills both caller fields, alongside whether the view shows own content. The
    // scopes of an allowed decision are passed to the command.
    Decision d = decide(app->context.permissions, cmd, Caller{label, label, own_content});
    if (!d.allowed) {
        respond(answer_error(Json(d.error)));
        return;
    }
    // The facility part selects the plugin and the command part selects its handler.
    auto key = split_key(cmd);
    auto p = app->plugins.find(key->facility);
    if (p == app->plugins.end() || !p->second.commands.contains(key->command)) {
        respond(answer_error(Json("command " + cmd + " not found")));
        return;
    }
    // Plugin commands take only JSON arguments, so raw bytes are refused. This check comes after
    // the lookup, so an unknown command still reports "not found".
    if (raw) {
        respond(answer_error(Json("invalid args for command " + cmd + ": expected a JSON object")));
        return;
    }
    // Missing or non-object arguments, such as null or 5, become {}.
    if (!args.is_object()) args = Json::object();
    p->second.commands.at(key->command)(std::move(args), CallContext{app, label, std::move(d.scopes)},
                                        std::move(respond));
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WindowEntry*>(data);
    // window->owner is a raw pointer. If the application is gone, lock() yields null and the
    // message is left unanswered.
    App app = window->owner->self.lock();
    if (!app) return FALSE;
    // Remote pages and foreign frames get nothing: no answer at all.
    if (!is_content_uri(webkit_web_view_get_uri(window->view))) return FALSE;
    char* text = jsc_value_to_json(message, 0);
    if (!text) return FALSE;
    Json msg = tavori::parse_json(text);
    g_free(text);
    if (!msg.is_object()) return FALSE;
    auto key = msg.find("key");
    if (key == msg.end() || !key->is_string()) return FALSE;
    const std::string& given = key->get_ref<const std::string&>();
    const std::string& expected = app->bridge_key;
    // Lengths are compared first because sodium_memcmp needs equal sizes. The byte comparison then
    // takes the same time wherever the keys differ.
    if (given.size() != expected.size() ||
        sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        return FALSE;
    }
    auto cmd_it = msg.find("cmd");
    if (cmd_it == msg.end() || !cmd_it->is_string()) return FALSE;
    std::string cmd = cmd_it->get<std::string>();

    // The responder is made only after every check has passed, so a refused message never holds a
    // reply reference.
    Responder respond = make_responder(reply, jsc_value_get_context(message));
    Invoke call;
    call.cmd = cmd;
    call.window = window->label;
    call.respond = respond;
    // Bytes arrive as a JSON array of numbers, and any element that is not an unsigned number
    // becomes 0. When raw is present, args is not read.
    if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_array()) {
        std::vector<uint8_t> bytes;
        for (const auto& b : *raw) bytes.push_back(b.is_number_unsigned() ? b.get<uint8_t>() : 0);
        call.raw = std::move(bytes);
    } else if (auto args = msg.find("args"); args != msg.end()) {
        call.args = *args;
    }

    // Commands starting with "plugin:" go through the permission check and the plugin table. Any
    // other command goes to the application's command handler, whose false result counts as not
    // handled.
    if (cmd.starts_with("plugin:")) {
        route_plugin_call(app, window->label, is_content_uri(webkit_web_view_get_uri(window->view)), cmd,
                          std::move(call.args), call.raw.has_value(), std::move(respond));
        return TRUE;
    }
    if (!app->command_handler || !app->command_handler(call)) {
        respond(answer_error(Json("command " + cmd + " not found")));
    }
    return TRUE;
}

// ---- schemes --------------------------------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, SchemeResponse resp, const std::optional<std::string>& csp) {
    // The body is moved to the heap and owned by the GBytes, which deletes it in its free
    // function, so the body is not copied.
    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, resp.status, nullptr);
    if (!resp.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The MIME type above is WebKit's alone; fetch() and XHR see only these headers.
    if (!resp.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These unrefs drop only the local references. The last one releases the request reference
    // that the scheme handlers took before the work left the main thread.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

// Takes a reference on the request before the work leaves the main thread; finish_with releases
// it. The asset is produced on the runtime pool, and without a serve_asset function the answer is
// 404 "not found".
void on_content_request(WebKitURISchemeRequest* request, gpointer data) {
    App app = app_of(data);
    if (!app) return;
    g_object_ref(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    boost::asio::post(runtime(), [app, request, uri] {
        SchemeResponse resp = app->context.serve_asset
                                  ? app->context.serve_asset(uri)
                                  : SchemeResponse{404, "text/plain", {}, "not found"};
        // Only content-scheme responses get the configured Content-Security-Policy header; asset
        // responses never do.
        dispatch([app, request, resp = std::move(resp)]() mutable {
            finish_with(request, std::move(resp), app->context.config.security.csp);
        });
    });
}

// Guesses from the file name and the given leading bytes, and ignores the uncertain flag. When no
// MIME type results, the answer is application/octet-stream.
std::string guess_content_type(const std::string& path, const std::string& head) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head.data()),
                                       head.size(), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

// asset://localhost/<percent-encoded absolute path>: local files inside the asset scope.
SchemeResponse serve_local_file(const App& app, const std::string& uri) {
    // Every response, errors included, carries Access-Control-Allow-Origin set to the content
    // origin, so content pages can read them with fetch.
    std::string origin(ASSET_ORIGIN);
    std::vector<std::pair<std::string, std::string>> cors{
        {"Access-Control-Allow-Origin", std::string(CONTENT_ORIGIN)}};
    if (!uri.starts_with(origin + "/")) return {403, "text/plain", cors, "forbidden"};
    // With asset origin A, the URI A/%2Fhome%2Fu%2Fa%20b.txt?x=1 gives /%2Fhome%2Fu%2Fa%20b.txt.
    // That decodes to //home/u/a b.txt, which becomes /home/u/a b.txt once the doubled leading
    // slash is stripped.
    std::string encoded = uri.substr(origin.size());
    // The query and fragment are cut before decoding, so an encoded %3F stays part of the file
    // name.
    if (size_t q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    // g_uri_unescape_string returns null when the escapes cannot be decoded.
    if (!decoded) return {400, "text/plain", cors, "bad path"};
    std::string raw_path = decoded;
    g_free(decoded);
    while (raw_path.starts_with("//")) raw_path.erase(0, 1);
    std::error_code ec;
    // canonical resolves symlinks and "..", so the scope check sees the real location. A path that
    // does not exist ends here with 404, before any scope check.
    std::filesystem::path real = std::filesystem::canonical(raw_path, ec);
    if (ec) return {404, "text/plain", cors, "not found"};

    // Each asset-scope pattern has its path variables expanded through resolve_path_variable. A
    // pattern whose expansion fails is dropped instead of failing the request.
    std::vector<std::string> allow;
    auto resolver = [&](std::string_view v) { return resolve_path_variable(app, v); };
    for (const auto& p : app->context.config.security.asset_scope) {
        if (auto e = expand_pattern(p, resolver)) allow.push_back(*e);
    }
    // A path outside the scope gets 403 whether or not it is a regular file.
    if (!scope_admits(allow, {}, real.string())) return {403, "text/plain", cors, "forbidden"};
    if (!std::filesystem::is_regular_file(real, ec)) return {404, "text/plain", cors, "not found"};
    std::ifstream in(real, std::ios::binary);
    if (!in) return {403, "text/plain", cors, "forbidden"};
    // Reads the whole file into memory. Its first 4096 bytes feed the content-type guess.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string type = guess_content_type(real.string(), body.substr(0, 4096));
    return {200, type, cors, std::move(body)};
}

// A view of ours showing our own content; a web page in one of our windows is not.
bool shows_own_content(const AppState& app, WebKitWebView* view) {
    // A view that is not in the windows map counts as not ours, for example one whose window was
    // already destroyed.
    for (const auto& [label, w] : app.windows)
        if (w->view == view) return !w->remote && is_content_uri(webkit_web_view_get_uri(view));
    return false;
}

// Checks on the main thread, before any file work, that the requesting view is a non-remote window
// of ours showing own content. Any other view gets 403 with no CSP, and only then is the file
// served off the main thread.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    App app = app_of(data);
    if (!app) return;
    g_object_ref(request);
    // Local files are for our own pages only.
    if (!shows_own_content(*app, webkit_uri_scheme_request_get_web_view(request))) {
        finish_with(request, SchemeResponse{403, "text/plain", {}, "forbidden"}, std::nullopt);
        return;
    }
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    boost::asio::post(runtime(), [app, request, uri] {
        SchemeResponse resp = serve_local_file(app, uri);
        dispatch([request, resp = std::move(resp)]() mutable {
            finish_with(request, std::move(resp), std::nullopt);
        });
    });
}

// ---- navigation -----------------------------------------------------------------------------

bool navigation_allowed(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    // Besides own content, only about:blank and about:srcdoc may load, the pages of empty and
    // srcdoc frames.
    return is_content_uri(uri) || u == "about:blank" || u == "about:srcdoc";
}

bool is_web_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with("https://") || u.starts_with("http://");
}

// Response decisions are left to WebKit by returning FALSE. A remote window may load only http(s),
// and any other window only own content and the two about: pages. New-window requests are always
// refused and logged at warn level. Returning TRUE means the decision was made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* entry = static_cast<WindowEntry*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A window opened on a web page may browse the web, never into our content.
    bool allowed = entry->remote ? is_web_uri(uri) : navigation_allowed(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
        webkit_policy_decision_ignore(decision);
        if (App app = entry->owner->self.lock())
            log(app, LogLevel::warn, "host", std::string("refused to load ") + (uri ? uri : "(none)"));
        return TRUE;
    }
    return FALSE;
}

// ---- windows --------------------------------------------------------------------------------

GdkPixbuf* pixbuf_of(const Icon& icon) {
    // Rejects pixels that are not exactly width*height*4 bytes and non-positive widths. A 16x16
    // icon needs 1024 bytes; an empty 0x0 icon passes the size test but fails the width test.
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4 || icon.width <= 0)
        return nullptr;
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to them, so the icon
    // may change after this returns.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

// Only configured windows marked create count as start windows.
bool is_start_window(const AppState& state, const std::string& label) {
    for (const auto& w : state.context.config.windows)
        if (w.create && w.label == label) return true;
    return false;
}

// Runs when GTK destroys the top-level window. Erasing the map entry frees it, so only the copied
// label and the owner pointer are used afterwards. The program quits when the last window closes,
// or when a start window closes even though windows its page opened remain.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    AppState* state = entry->owner;
    std::string label = entry->label;
    state->windows.erase(label);  // frees entry
    // What the window's page held (connections, images, vaults, ...) goes with it.
    if (App app = state->self.lock()) close_window_resources(app, label);
    // The application's own window ends the program: the windows its page opened go with
    // it, so no instance without a visible way back is left behind.
    if (state->windows.empty() || is_start_window(*state, label)) gtk_main_quit();
}

// Handles WebKit's close request for the view, as from the page's window.close(). Destroying the
// GTK window then triggers on_window_destroy.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (entry->window) gtk_widget_destroy(entry->window);
}

// Window-manager functions can only be set on a realised GdkWindow, so they are applied at
// realisation.
void on_window_realize(GtkWidget*, gpointer data) { apply_window_functions(*static_cast<WindowEntry*>(data)); }

// An existing label makes this a no-op that reports success, so a start window is never opened
// twice; open_window reports the duplicate instead.
Status create_window(const App& app, const WindowSettings& s) {
    if (app->windows.contains(s.label)) return {};
    auto entry = std::make_unique<WindowEntry>();
    entry->owner = app.get();
    entry->label = s.label;
    entry->settings = s;
    std::string url = content_url(s.url);
    entry->remote = !is_content_uri(url.c_str());
    if (entry->remote && !is_web_uri(url.c_str()))
        return tavori::fail("a window shows our content or an http(s) page, not " + s.url);

    // Only own-content windows get the scripts and the message handler. A remote window gets an
    // empty manager, so its page has neither shim nor handler.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!entry->remote) {
        std::string bridge = BRIDGE_SHIM;
        // Each placeholder is replaced once; 8 and 5 are the lengths of @ORIGIN@ and @KEY@.
        bridge.replace(bridge.find("@ORIGIN@"), 8, CONTENT_ORIGIN);
        bridge.replace(bridge.find("@KEY@"), 5, app->bridge_key);
        // Both scripts are injected into the top frame at document start: the bridge half into the
        // named isolated world, the page half into the page's own world. The page's global
        // therefore exists before any page script runs.
        for (WebKitUserScript* script :
             {webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               BRIDGE_WORLD, nullptr, nullptr),
              webkit_user_script_new(PAGE_SHIM, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr)}) {
            webkit_user_content_manager_add_script(ucm, script);
            webkit_user_script_unref(script);
        }
        // The handler is registered only in the bridge world, where the bridge script reaches
        // window.webkit.messageHandlers.bridge.
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge",
                                                                                    BRIDGE_WORLD)) {
            g_object_unref(ucm);
            return tavori::fail("cannot register the command bridge");
        }
    }

    // Only the first window created while automation is on is marked as controlled by automation.
    bool automated = app->automation && app->windows.empty();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automated ? TRUE : FALSE,
                                              nullptr));
    // The view holds the manager through its property, so the local reference is dropped. ucm
    // stays usable for the signal connection below.
    g_object_unref(ucm);
    if (!view) return tavori::fail("cannot create the web view");
    entry->view = view;
    // The handlers get the raw entry pointer. It stays valid because moving the unique_ptr into
    // the map keeps the object in place until on_window_destroy erases it.
    g_signal_connect(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message),
                     entry.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), entry.get());

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer tools, console echo to stdout and script-opened windows are turned off for every
    // window.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = window;
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    if (s.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
    } else {
        // A window that cannot be resized takes the size its content asks for.
        gtk_widget_set_size_request(GTK_WIDGET(view), s.width, s.height);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), s.closable);
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), s.focus);
    if (s.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The window keeps its own reference to the icon, so the local pixbuf reference is released.
    if (GdkPixbuf* icon = pixbuf_of(app->context.config.default_window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "realize", G_CALLBACK(on_window_realize), entry.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), entry.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    WindowEntry* raw = entry.get();
    // The entry is stored before loading so that handlers run by the load, such as the asset check
    // in shows_own_content, find this view in the map.
    app->windows.emplace(s.label, std::move(entry));
    webkit_web_view_load_uri(view, url.c_str());
    if (s.visible) gtk_widget_show_all(window);
    (void)raw;
    return {};
}

Status open_start_windows(const App& app) {
    // The web view's helper processes must inherit none of our descriptors (a listening
    // socket held by a web process would outlive us and answer for us).
    close_on_exec_all();
    // Stops at the first window that fails to open; windows already created stay open.
    for (const auto& w : app->context.config.windows) {
        if (!w.create) continue;
        if (auto st = create_window(app, w); !st) return st;
    }
    return {};
}

// ---- automation (WebKitWebDriver) -----------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    App app = app_of(data);
    if (!app) return nullptr;
    // The session may ask before the event loop has opened the start windows. They are then opened
    // here with failures ignored, and null is returned if there are still none.
    if (app->windows.empty()) (void)open_start_windows(app);
    if (app->windows.empty()) return nullptr;
    // The first window in creation order is the one made for the session.
    const std::string& first = app->context.config.windows.empty() ? app->windows.begin()->first
                                                                   : app->context.config.windows[0].label;
    // When the first configured window was not created, for example because it is not marked
    // create, this falls back to the alphabetically first label in the map.
    auto it = app->windows.find(first);
    return (it != app->windows.end() ? it->second : app->windows.begin()->second)->view;
}

// Gives the session the product name and version. The version is read as up to three dot-separated
// numbers, so "1.4" gives 1.4.0 and a non-numeric version gives 0.0.0. The session's
// create-web-view requests then go to on_automation_create_view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    App app = app_of(data);
    if (!app) return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.config.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(app->context.config.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The idle callback behind dispatch runs the boxed function once and removes its source. The
// destroy notify given in dispatch then deletes the box.
gboolean run_invoke(gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
}

// Turns 32 random bytes into 64 lowercase hex characters; for example, bytes 0x0a 0xff give
// "0aff".
std::string random_key() {
    unsigned char buf[32];
    randombytes_buf(buf, sizeof buf);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : buf) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

Status open_window(const App& app, const WindowSettings& settings) {
    // Unlike create_window, which ignores a duplicate label, open_window reports it as an error.
    if (app->windows.contains(settings.label))
        return tavori::fail("a window with the label `" + settings.label + "` already exists");
    return create_window(app, settings);
}

// Does nothing until the window is realised, and on_window_realize calls it again at that point.
void apply_window_functions(WindowEntry& w) {
    GdkWindow* gw = w.window ? gtk_widget_get_window(w.window) : nullptr;
    if (!gw) return;
    const WindowSettings& s = w.settings;
    int off = 0;  // GDK_FUNC_ALL plus bits means "all but these"
    if (!s.maximizable) off |= GDK_FUNC_MAXIMIZE;
    if (!s.minimizable) off |= GDK_FUNC_MINIMIZE;
    if (!s.closable) off |= GDK_FUNC_CLOSE;
    if (!s.resizable) off |= GDK_FUNC_RESIZE;
    // With every setting on, the mask is GDK_FUNC_ALL. Turning off minimizable and closable gives
    // GDK_FUNC_ALL | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE.
    gdk_window_set_functions(gw, static_cast<GdkWMFunction>(off ? (GDK_FUNC_ALL | off) : GDK_FUNC_ALL));
}

// Answers are JSON text spliced unchanged into ReplySlot's envelope. Invalid UTF-8 in strings is
// replaced instead of throwing.
Answer answer_value(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
Answer answer_error(const Json& value) {
    return tl::unexpected(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void keep_descriptors_from_children() { close_on_exec_all(); }

// Keeps a copy of argv for process_args, the --automation check and restart_process.
void set_process_args(int argc, char** argv) { g_args.assign(argv, argv + argc); }
const std::vector<std::string>& process_args() { return g_args; }

Builder make_builder() { return Builder{}; }

void register_plugin(Builder& builder, Plugin plugin) { builder.plugins.push_back(std::move(plugin)); }

// Callable from any thread. The function is boxed on the heap, run once by run_invoke in the
// default main context, and deleted by the destroy notify.
void dispatch(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_invoke, box,
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Built once on first use with as many threads as the hardware reports, but at least two: 8 gives
// 8, and 0 for unknown gives 2. It is never destroyed, so posted work can outlive any App.
boost::asio::any_io_executor runtime() {
    static boost::asio::thread_pool* pool = [] {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        return new boost::asio::thread_pool(n);  // lives until the process ends
    }();
    return pool->get_executor();
}

const AppConfig& config(const App& app) { return app->context.config; }

ScopeLists granted_scopes(const CallContext& caller, std::string_view key) {
    // Only a call that passed the bridge gets here, so the page is our own content.
    Decision d =
        decide(caller.app->context.permissions, key, Caller{caller.window, caller.window, true});
    // A denied key yields empty scope lists rather than an error.
    return d.allowed ? std::move(d.scopes) : ScopeLists{};
}

Result<App> build(Builder builder, Context context) {
    if (sodium_init() < 0) return tavori::fail("libsodium cannot be initialised");

    auto app = std::make_shared<AppState>();
    app->self = app;
    app->context = std::move(context);
    app->command_handler = std::move(builder.command_handler);
    app->setup = std::move(builder.setup);
    // A fresh key for each launch. create_window writes it into every own-content window's bridge
    // script, and on_bridge_message compares against it.
    app->bridge_key = random_key();
    for (const auto& a : g_args)
        if (a == "--automation") app->automation = true;

    // The built-in plugins come first, in this fixed order, and then the builder's. A builder
    // plugin that reuses a built-in name fails with "registered twice".
    std::vector<Plugin> all;
    all.push_back(app_plugin());
    all.push_back(event_plugin());
    all.push_back(path_plugin());
    all.push_back(image_plugin());
    all.push_back(resources_plugin());
    all.push_back(window_plugin());
    all.push_back(webview_plugin());
    all.push_back(menu_plugin());
    all.push_back(tray_plugin());
    for (auto& p : builder.plugins) all.push_back(std::move(p));
    for (auto& p : all) {
        if (app->plugins.contains(p.name)) return tavori::fail("plugin " + p.name + " registered twice");
        app->plugin_order.push_back(p.name);
        app->plugins.emplace(p.name, std::move(p));
    }
    auto plugin_config = [&](const std::string& name) {
        const Json& all_cfg = app->context.config.plugins;
        return all_cfg.is_object() && all_cfg.contains(name) ? all_cfg.at(name) : Json();
    };
    // All before_display steps run before GTK is initialised, and the first failure aborts the
    // build.
    for (const auto& name : app->plugin_order) {
        const Plugin& p = app->plugins.at(name);
        if (!p.before_display) continue;
        if (auto st = p.before_display(app, plugin_config(name)); !st)
            return tavori::fail("plugin " + name + " failed to set up: " + st.error().message);
    }

    gdk_set_allowed_backends("x11");  // the tray icon and window focusing speak X11
    if (!gtk_init_check(nullptr, nullptr)) return tavori::fail("cannot open the display");
    g_set_application_name(app->context.config.identity.product_name.c_str());

    // The web view's own storage lives in the application's folders, not under the program name.
    const std::string& id = app->context.config.identity.identifier;
    std::string web_data = (std::filesystem::path(g_get_user_data_dir()) / id / "webview").string();
    std::string web_cache = (std::filesystem::path(g_get_user_cache_dir()) / id / "webview").string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    app->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // Both schemes are registered as secure and CORS-enabled, which lets content pages fetch asset
    // URLs.
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(app->web_context);
    std::string scheme(CONTENT_SCHEME);
    // The handlers get the raw AppState pointer and recover an App through app_of. No destroy
    // notify is given.
    webkit_web_context_register_uri_scheme(app->web_context, scheme.c_str(), on_content_request,
                                           app.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    webkit_web_context_register_uri_scheme(app->web_context, "asset", on_asset_request, app.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "asset");
    // Automation is enabled only when --automation is among the process arguments.
    if (app->automation) {
        webkit_web_context_set_automation_allowed(app->web_context, TRUE);
        g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started),
                         app.get());
    }

    // Setup steps run after the web context, the schemes and automation exist, in registration
    // order, and stop at the first failure.
    for (const auto& name : app->plugin_order) {
        const Plugin& p = app->plugins.at(name);
        if (!p.setup) continue;
        if (auto st = p.setup(app, plugin_config(name)); !st) {
            return tavori::fail("plugin " + name + " failed to set up: " + st.error().message);
        }
    }
    return app;
}

// Opening the start windows and running the setup callback are queued for the main thread inside
// gtk_main. A failure prints the error and exits with 101. Once gtk_main returns, exit hooks run
// and the process exits with 0.
void run_event_loop(App app) {
    dispatch([app] {
        if (auto st = open_start_windows(app); !st) {
            tavori::console_err("failed to set up the application: " + st.error().message);
            exit_process(app, 101);
        }
        if (app->setup) {
            if (auto st = app->setup(app); !st) {
                tavori::console_err("failed to set up the application: " + st.error().message);
                exit_process(app, 101);
            }
        }
    });
    gtk_main();
    exit_process(app, 0);
}

// The event name and the JSON text reach the script as string arguments e and p, not as script
// text. The result is never awaited.
void deliver_event(WindowEntry& window, const std::string& event, const Json& payload) {
    if (!window.listeners.contains(event)) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        window.view, "if (window.__TAVORI__) window.__TAVORI__.__dispatch(e, JSON.parse(p));", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {
// With a target, only that window's page gets the event and native listeners are skipped. Listener
// functions are copied out so they run without the mutex held.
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

// emit and emit_to only queue work. Delivery happens later on the main thread, so nothing is
// delivered before they return.
void emit(const App& app, std::string event, Json payload) {
    dispatch([app, event = std::move(event), payload = std::move(payload)] {
        emit_on_main(app, nullptr, event, payload);
    });
}

void emit_to(const App& app, std::string label, std::string event, Json payload) {
    dispatch([app, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        emit_on_main(app, &label, event, payload);
    });
}

// Each registration gets a distinct id from a counter guarded by the mutex.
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

// Labels come out in sorted order because windows is a std::map. Main thread only.
std::vector<std::string> window_labels(const App& app) {
    std::vector<std::string> out;
    for (const auto& [label, w] : app->windows) out.push_back(label);
    return out;
}

Status unminimize_window(const App& app, const std::string& label) {
    auto it = app->windows.find(label);
    if (it == app->windows.end() || !it->second->window) return tavori::fail("no such window");
    gtk_window_deiconify(GTK_WINDOW(it->second->window));
    return {};
}

// Passes the X server's current time when the window is on X11; window managers use that timestamp
// to judge a focus request. The window must be realised to get it.
Status focus_window(const App& app, const std::string& label) {
    auto it = app->windows.find(label);
    if (it == app->windows.end() || !it->second->window) return tavori::fail("no such window");
    GtkWidget* w = it->second->window;
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return tavori::fail("the window is not realised");
    guint32 time = GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w), time);
    return {};
}

// With identifier app.x, $APPDATA and $APPLOCALDATA give <user data dir>/app.x and $APPLOG gives
// <user data dir>/app.x/logs. $DOCUMENT falls back to ~/Documents when no documents directory is
// set, and $RESOURCE is the running executable's folder. Any other name fails.
Result<std::filesystem::path> resolve_path_variable(const App& app, std::string_view variable) {
    const std::string& id = app->context.config.identity.identifier;
    if (variable == "$APPDATA" || variable == "$APPLOCALDATA")
        return std::filesystem::path(g_get_user_data_dir()) / id;
    if (variable == "$APPLOG") return std::filesystem::path(g_get_user_data_dir()) / id / "logs";
    if (variable == "$DOCUMENT") {
        if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); d && *d)
            return std::filesystem::path(d);
        return std::filesystem::path(g_get_home_dir()) / "Documents";
    }
    if (variable == "$RESOURCE") {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return tavori::fail("cannot find the program's folder: " + ec.message(), ec.value());
        return exe.parent_path();
    }
    return tavori::fail("unknown path variable " + std::string(variable));
}

// Keeps one value per type, so a second call for the same type replaces the first.
void manage_state(const App& app, std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard lock(app->mutex);
    app->managed[type] = std::move(state);
}

// Returns null when nothing is stored for the type. The shared pointer returned keeps the state
// alive even if it is replaced later.
std::shared_ptr<void> managed_state(const App& app, std::type_index type) {
    std::lock_guard lock(app->mutex);
    auto it = app->managed.find(type);
    return it == app->managed.end() ? nullptr : it->second;
}

void set_log_sink(const App& app, LogSink sink) {
    std::lock_guard lock(app->mutex);
    app->log_sink = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a sink may itself call log or
// set_log_sink. Without a sink, messages are dropped.
void log(const App& app, LogLevel level, std::string_view target, std::string_view message) {
    LogSink sink;
    {
        std::lock_guard lock(app->mutex);
        sink = app->log_sink;
    }
    if (sink) sink(level, target, message);
}

void add_exit_hook(const App& app, std::function<void()> hook) {
    std::lock_guard lock(app->mutex);
    app->exit_hooks.push_back(std::move(hook));
}

namespace {
// Hooks are copied under the lock and run outside it in registration order. A hook added while
// they run is not called in this pass.
void run_exit_hooks(const App& app) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(app->mutex);
        hooks = app->exit_hooks;
    }
    for (auto& h : hooks) h();
}
}  // namespace

void exit_process(const App& app, int code) {
    run_exit_hooks(app);
    // Other threads (the local service, workers) are still running: skip static destructors.
    std::fflush(nullptr);
    // _exit runs no atexit handlers or static destructors. The fflush just before writes out C
    // stdio buffers that would otherwise be lost.
    _exit(code);
}

void restart_process(const App& app) {
    run_exit_hooks(app);
    // Nothing this process holds (the instance lock, listening sockets) may leak into the next.
    close_on_exec_all();
    // The web processes would outlive this image as zombies nobody reaps: end them first.
    std::error_code ec;
    // Each thread's children file lists processes it started. Each is killed and waited for. If
    // /proc cannot be read, the loops do nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    // The new image gets the arguments recorded by set_process_args. execv returns only on
    // failure, which is reported with errno's message before exiting with 1.
    std::vector<char*> argv;
    for (const auto& a : g_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    tavori::console_err(std::string("cannot restart: ") + std::strerror(errno));
    _exit(1);
}

}  // namespace host
