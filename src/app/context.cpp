// The compiled-in context: the application configuration, the permission list and the
// embedded content.
#include <string>

#include "app/app.h"
#include "app/config_data.h"
#include "assets/asset_table.h"
#include "common/text.h"

namespace tavori {
namespace {

using nlohmann::json;

// One request of the embedded content, answered from the packed table.
host::SchemeResponse serve_app_asset(std::string_view uri) {
    // The status is cast to unsigned and the content type moved into its own field; the remaining
    // headers are copied after it.
    AssetResponse a = serve_asset(embedded_assets(), uri, host::CONTENT_ORIGIN);
    host::SchemeResponse r{
        static_cast<unsigned>(a.status), std::move(a.content_type), {}, std::move(a.body)};
    for (auto& [name, value] : a.headers) {
        // Content-Type is skipped because r already carries it from content_type; copying it too
        // would send the header twice.
        if (iequals(name, "Content-Type")) continue;  // set from content_type
        r.headers.emplace_back(std::move(name), std::move(value));
    }
    return r;
}

// A missing "allow" or "deny" key yields an empty list; each entry is kept as a JSON value.
host::ScopeLists scope_from(const json& j) {
    host::ScopeLists s;
    for (const auto& v : j.value("allow", json::array())) s.allow.push_back(v);
    for (const auto& v : j.value("deny", json::array())) s.deny.push_back(v);
    return s;
}

// Required keys are read with at, whose json exception on a missing key or wrong type
// generate_context turns into a failure; description and authors default to empty text.
Result<host::AppConfig> app_config_from(const json& j) {
    host::AppConfig c;
    c.identity = {j.at("productName").get<std::string>(), j.at("version").get<std::string>(),
                  j.at("identifier").get<std::string>(), j.value("description", ""),
                  j.value("authors", "")};
    const json& app = j.at("app");
    for (const auto& w : app.at("windows")) c.windows.push_back(w.get<host::WindowSettings>());
    const json& sec = app.at("security");
    // A csp that is absent or not a string leaves the security setting unchanged.
    if (sec.contains("csp") && sec["csp"].is_string())
        c.security.csp = sec["csp"].get<std::string>();
    for (const auto& p : sec.at("assetProtocol").at("scope"))
        c.security.asset_scope.push_back(p.get<std::string>());
    c.plugins = j.value("plugins", json::object());
    // The icon must be exactly 128 * 128 * 4 = 65536 bytes of RGBA.
    if (WINDOW_ICON_RGBA_SIZE != size_t{128} * 128 * 4)
        return fail("the window icon is not 128x128 RGBA");
    c.default_window_icon = {
        std::vector<uint8_t>(WINDOW_ICON_RGBA, WINDOW_ICON_RGBA + WINDOW_ICON_RGBA_SIZE), 128, 128};
    return c;
}

// Our file lists granted command names per plugin; every grant applies to the windows of
// "grantWindows" and to our own content only.
Result<host::PermissionList> permissions_from(const json& j) {
    host::PermissionList p;
    std::vector<std::string> windows = j.at("grantWindows").get<std::vector<std::string>>();
    const json scope_of = j.value("commandScope", json::object());
    const json repeated = j.value("repeatedGrants", json::object());
    for (const auto& [plugin, commands] : j.at("grants").items()) {
        for (const auto& c : commands) {
            // A grant's key joins plugin and command, so plugin "fs" with command "read" gives
            // "plugin:fs|read".
            std::string key = "plugin:" + plugin + "|" + c.get<std::string>();
            host::CommandGrant g{windows, {}, true, std::nullopt};
            if (scope_of.contains(key)) g.scope = scope_of[key].get<uint64_t>();
            // repeatedGrants sets how many copies of the grant are stored, 1 by default; assign
            // replaces any earlier list, so a command named twice under one plugin keeps a single
            // list.
            size_t copies = repeated.contains(key) ? repeated[key].get<size_t>() : 1;
            p.grants[key].assign(copies, g);
        }
    }
    const json shared = j.value("sharedScopes", json::object());
    const json scopes = j.value("commandScopes", json::object());
    for (const auto& [number, scope] : scopes.items()) {
        // A scope given as a string names an entry of sharedScopes, and at throws if that entry is
        // absent; the object key is read as the scope's number.
        const json& body = scope.is_string() ? shared.at(scope.get<std::string>()) : scope;
        p.command_scopes[std::stoull(number)] = scope_from(body);
    }
    const json globals = j.value("globalScopes", json::object());
    for (const auto& [plugin, scope] : globals.items()) p.global_scopes[plugin] = scope_from(scope);
    // After every grant and scope is read, a grant naming a scope number absent from
    // command_scopes fails the whole list with its key and that number.
    for (const auto& [key, grants] : p.grants)
        for (const auto& g : grants)
            if (g.scope && !p.command_scopes.contains(*g.scope))
                return fail(key + " names the missing scope " + std::to_string(*g.scope));
    return p;
}

}  // namespace

Result<host::Context> generate_context() {
    try {
        host::Context ctx;
        // The configuration is parsed and checked before the permissions; the first failure is
        // returned and the context is left unbuilt.
        auto config = app_config_from(json::parse(APP_CONFIG_JSON));
        if (!config) return tl::unexpected(config.error());
        auto perms = permissions_from(json::parse(PERMISSIONS_JSON));
        if (!perms) return tl::unexpected(perms.error());
        ctx.config = std::move(*config);
        ctx.permissions = std::move(*perms);
        ctx.serve_asset = serve_app_asset;
        // The content's fallback records go to the host's log once the application exists.
        set_asset_log_sink([](std::string_view record) {
            if (const host::App* app = APP_HANDLE.get())
                host::log(*app, host::LogLevel::debug, "assets", record);
        });
        return ctx;
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tavori
