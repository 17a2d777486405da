// The two URI schemes: our embedded content (answered by the application's serve_asset) and
// local files under the asset scope, which only our own pages may load.
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>

#include "host/detail/core.h"
#include "host/scope.h"

namespace host {
namespace {

// Runs on the main loop. The body moves to the heap and the GBytes frees it when WebKit drops the
// stream, so it outlives this call. The final unref releases the request reference taken when the
// request arrived.
void finish_with(WebKitURISchemeRequest* request, SchemeResponse resp,
                 const std::optional<std::string>& csp) {
    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, resp.status, nullptr);
    if (!resp.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : resp.headers)
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The MIME type above is WebKit's alone; fetch() and XHR see only these headers.
    if (!resp.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

// The request is referenced so it survives the hop to the worker pool and back. serve_asset runs
// on a pool thread, and the answer is finished through dispatch on the main loop, where WebKit and
// GTK calls belong. Without serve_asset, every content URI answers 404.
void on_content_request(WebKitURISchemeRequest* request, gpointer data) {
    App app = app_of(data);
    // An application already gone leaves the request unanswered.
    if (!app) return;
    g_object_ref(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    boost::asio::post(runtime(), [app, request, uri] {
        SchemeResponse resp = app->context.serve_asset
                                  ? app->context.serve_asset(uri)
                                  : SchemeResponse{404, "text/plain", {}, "not found"};
        dispatch([app, request, resp = std::move(resp)]() mutable {
            // Only content-scheme answers carry the configured CSP; asset answers pass none.
            finish_with(request, std::move(resp), app->context.config.security.csp);
        });
    });
}

// Guesses from the file name and the given head bytes; when GIO yields no type or no MIME type,
// the answer is application/octet-stream.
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
    std::string origin(ASSET_ORIGIN);
    std::vector<std::pair<std::string, std::string>> cors{
        {"Access-Control-Allow-Origin", std::string(CONTENT_ORIGIN)}};
    // encoded keeps its leading "/", so the decoded path is absolute.
    if (!uri.starts_with(origin + "/")) return {403, "text/plain", cors, "forbidden"};
    std::string encoded = uri.substr(origin.size());
    // Query and fragment are cut before decoding, so a percent-encoded "?" or "#" stays part of
    // the file name.
    if (size_t q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (!decoded) return {400, "text/plain", cors, "bad path"};
    std::string raw_path = decoded;
    g_free(decoded);
    while (raw_path.starts_with("//")) raw_path.erase(0, 1);
    std::error_code ec;
    // canonical resolves symlinks and "..", so the scope test below sees the real target; a path
    // that does not exist answers 404.
    std::filesystem::path real = std::filesystem::canonical(raw_path, ec);
    if (ec) return {404, "text/plain", cors, "not found"};

    std::vector<std::string> allow;
    auto resolver = [&](std::string_view v) { return resolve_path_variable(app, v); };
    for (const auto& p : app->context.config.security.asset_scope) {
        // A pattern whose variable cannot be resolved is dropped and admits nothing.
        if (auto e = expand_pattern(p, resolver)) allow.push_back(*e);
    }
    // Asset access has no deny list: any expanded allow pattern that matches admits the file.
    if (!scope_admits(allow, {}, real.string())) return {403, "text/plain", cors, "forbidden"};
    if (!std::filesystem::is_regular_file(real, ec)) return {404, "text/plain", cors, "not found"};
    std::ifstream in(real, std::ios::binary);
    if (!in) return {403, "text/plain", cors, "forbidden"};
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Type sniffing uses at most the first 4096 bytes of the body.
    std::string type = guess_content_type(real.string(), body.substr(0, 4096));
    return {200, type, cors, std::move(body)};
}

// A view of ours showing our own content; a web page in one of our windows is not.
bool shows_own_content(const AppState& app, WebKitWebView* view) {
    for (const auto& [label, w] : app.windows)
        if (w->view == view) return !w->remote && is_content_uri(webkit_web_view_get_uri(view));
    return false;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    App app = app_of(data);
    if (!app) return;
    g_object_ref(request);
    // Local files are for our own pages only.
    if (!shows_own_content(*app, webkit_uri_scheme_request_get_web_view(request))) {
        // Refused at once on the main loop, without a trip to the pool.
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

}  // namespace

// The origin must be followed by nothing or by "/", so a longer origin that only shares the prefix
// (CONTENT_ORIGIN followed by "x") is not content.
bool is_content_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == CONTENT_ORIGIN ||
           (u.starts_with(CONTENT_ORIGIN) && u.substr(CONTENT_ORIGIN.size()).starts_with('/'));
}

// Both handlers get the raw AppState pointer, which app_of turns back into an App. Marking the
// schemes secure and CORS-enabled lets their pages load as secure origins and makes cross-scheme
// fetches honour the Access-Control-Allow-Origin header that local-file answers carry.
void register_schemes(const App& app) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context);
    std::string content(CONTENT_SCHEME);
    webkit_web_context_register_uri_scheme(app->web_context, content.c_str(), on_content_request,
                                           app.get(), nullptr);
    webkit_web_context_register_uri_scheme(app->web_context, "asset", on_asset_request, app.get(),
                                           nullptr);
    for (const char* scheme : {content.c_str(), "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

}  // namespace host
