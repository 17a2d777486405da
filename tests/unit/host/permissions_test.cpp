/*
 * Checks the permission list the application generates against two hand-kept tables: GRANTED lists
 * each facility's commands that must be granted, REFUSED those that must not be. keys expands a
 * table into "plugin:<facility>|<command>" keys, and compiled builds the list once per process.
 * host::decide is then asked whether a Caller may run a key and which scopes come with it. The
 * tests cover exact grant coverage, that grants name registered commands, scope ids in both
 * directions, refusal of malformed keys and foreign callers, denial before grant, and each
 * command's scopes.
 */
#include "host/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app/app.h"

namespace {

using host::Caller;

// Each row is a facility and its space-separated commands. The grant set must equal this table
// exactly, so a grant added to the application needs its word here too.
const char* GRANTED[][2] = {
    {"app", "identifier name version host_version"},
    {"dialog", "ask confirm message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename size stat truncate write "
     "write_file "
     "write_text_file"},
    {"http", "fetch fetch_cancel fetch_read_body fetch_send"},
    {"image", "from_bytes from_path new rgba size"},
    {"log", "log"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"shell", "execute kill open"},
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set values"},
    {"vault",
     "create_client execute_procedure get_store_record initialize load_client remove_store_record "
     "save "
     "save_secret save_store_record"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
     "set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"websocket", "connect send"},
    {"webview",
     "create_webview create_webview_window get_all_webviews internal_toggle_devtools webview_close "
     "webview_position webview_size"},
    {"window",
     "available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows "
     "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated "
     "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor set_always_on_top set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
     "set_decorations set_focus set_fullscreen set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_position set_resizable set_size "
     "set_skip_taskbar set_title show start_dragging theme title unmaximize unminimize"},
};

// Commands that must not be granted; each key is checked to be refused.
const char* REFUSED[][2] = {
    {"app",
     "app_hide app_show default_window_icon fetch_data_store_identifiers remove_data_store "
     "set_app_theme"},
    {"webview",
     "clear_all_browsing_data print reparent set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_hide webview_show"},
    {"window",
     "set_always_on_bottom set_background_color set_badge_count set_badge_label set_effects "
     "set_enabled "
     "set_overlay_icon set_progress_bar set_shadow set_size_constraints set_theme "
     "set_title_bar_style "
     "set_visible_on_all_workspaces start_resize_dragging toggle_maximize"},
    {"fs", "open read seek watch unwatch"},
    {"shell", "spawn stdin_write"},
    {"vault", "destroy remove_secret"},
};

// Expands a table into keys, e.g. {"log", "log"} gives "plugin:log|log". Words split on
// whitespace, which is why the adjacent literals inside a row keep a trailing space: without it
// two command names would run together.
std::vector<std::string> keys(const char* table[][2], size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::istringstream words(table[i][1]);
        for (std::string w; words >> w;)
            out.push_back("plugin:" + std::string(table[i][0]) + "|" + w);
    }
    return out;
}

// The static is built on the first call only. If generation fails, the failure is recorded once
// and an empty list is returned, so later tests fail on content rather than crash.
const host::PermissionList& compiled() {
    static host::PermissionList list = [] {
        auto ctx = tavori::generate_context();
        EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error().message);
        return ctx ? ctx->permissions : host::PermissionList{};
    }();
    return list;
}

// The main window's own page; the test on remote pages shows a false third value or empty labels
// are refused.
const Caller OURS{"main", "main", true};

TEST(PermissionList, GrantsExactlyTheTableAndNothingElse) {
    auto granted = keys(GRANTED, std::size(GRANTED));
    std::set<std::string> compiled_keys;
    for (const auto& [k, grants] : compiled().grants) compiled_keys.insert(k);
    EXPECT_EQ(compiled_keys, std::set<std::string>(granted.begin(), granted.end()));
    // The generated list carries grants only, no denials.
    EXPECT_TRUE(compiled().denials.empty());
    for (const auto& k : granted) {
        ASSERT_TRUE(compiled().grants.contains(k)) << k;
        for (const auto& g : compiled().grants.at(k)) {
            // Each grant covers every window through "*", names no webview, and is for local pages
            // only.
            EXPECT_EQ(g.windows, std::vector<std::string>{"*"}) << k;
            EXPECT_TRUE(g.webviews.empty()) << k;
            EXPECT_TRUE(g.local) << k;
        }
        auto d = host::decide(compiled(), k, OURS);
        EXPECT_TRUE(d.allowed) << k;
        // Any other window of the application is admitted too.
        EXPECT_TRUE(host::decide(compiled(), k, Caller{"settings", "settings", true}).allowed) << k;
    }
    // Each key holds one to three grants and at least one key is granted more than once; those
    // repeats are why the scope lists below carry repeated entries.
    size_t repeated = 0;
    for (const auto& [k, grants] : compiled().grants) {
        EXPECT_GE(grants.size(), 1u);
        EXPECT_LE(grants.size(), 3u);
        repeated += grants.size() > 1;
    }
    EXPECT_GT(repeated, 0u);
}

TEST(PermissionList, EveryGrantNamesACommandOfARegisteredFacility) {
    std::map<std::string, std::set<std::string>> commands;
    for (const auto& plugin : tavori::plugin_set())
        for (const auto& [name, fn] : plugin.commands) commands[plugin.name].insert(name);
    for (const auto& [k, grants] : compiled().grants) {
        // Parses the key back into facility and command; a key that fails to parse fails the test.
        auto key = host::split_key(k);
        ASSERT_TRUE(key) << k;
        // operator[] yields an empty set for an unregistered facility, so such a key fails the
        // check instead of throwing.
        EXPECT_TRUE(commands[key->facility].contains(key->command)) << k;
    }
}

TEST(PermissionList, EveryScopeIsNamedByAGrantAndEveryNamedScopeExists) {
    std::set<uint64_t> named;
    for (const auto& [k, grants] : compiled().grants)
        for (const auto& g : grants)
            if (g.scope) {
                // A grant points at its scope by a numeric id into command_scopes.
                EXPECT_TRUE(compiled().command_scopes.contains(*g.scope)) << k;
                named.insert(*g.scope);
            }
    // The reverse check: no stored scope goes unused.
    for (const auto& [n, scope] : compiled().command_scopes)
        EXPECT_TRUE(named.contains(n)) << "scope " << n << " is named by no grant";
    // A path pattern starts at one of the folders the host resolves.
    for (const auto& [facility, scope] : compiled().global_scopes)
        for (const auto& e : scope.allow) {
            std::string path = e.at("path");
            std::string variable = path.substr(0, path.find('/'));
            EXPECT_TRUE(variable == "$APPDATA" || variable == "$APPLOCALDATA" ||
                        variable == "$DOCUMENT" || variable == "$RESOURCE")
                << facility << ": " << path;
        }
}

TEST(PermissionList, RefusedAndUnknownKeysNeverReachAFacility) {
    auto refused = keys(REFUSED, std::size(REFUSED));
    // Near misses of granted keys: a truncated command, an upper-case facility, a trailing space,
    // an unknown plugin, empty parts, a missing prefix or separator, and plain names. Only an
    // exact key is granted.
    for (const char* k :
         {"plugin:fs|read_text_file_lines_nex", "plugin:FS|read_file", "plugin:fs|read_file ",
          "plugin:deep-link|get_current", "plugin:fs|", "plugin:|read_file", "fs|read_file",
          "plugin:fs", "greet_you", "get_live_html", ""})
        refused.push_back(k);
    for (const auto& k : refused) {
        auto d = host::decide(compiled(), k, OURS);
        EXPECT_FALSE(d.allowed) << k;
        // The error text is the key as given followed by " not allowed".
        EXPECT_EQ(d.error, k + " not allowed");
        // A refusal hands out no scope entries.
        EXPECT_TRUE(d.scopes.allow.empty() && d.scopes.deny.empty()) << k;
    }
}

TEST(PermissionList, RemotePagesAndForeignFramesCallNothing) {
    for (const auto& k : keys(GRANTED, std::size(GRANTED))) {
        // Every granted key is refused to a non-local page and to a caller with empty labels.
        EXPECT_FALSE(host::decide(compiled(), k, Caller{"main", "main", false}).allowed) << k;
        EXPECT_FALSE(host::decide(compiled(), k, Caller{"", "", true}).allowed) << k;
    }
}

TEST(PermissionList, DenialComesFirst) {
    // A copy, so the shared compiled list stays unchanged for other tests.
    host::PermissionList list = compiled();
    // A denial for the main window only, with no webviews, for local pages, and with no scope.
    list.denials["plugin:fs|read_file"].push_back({{"main"}, {}, true, std::nullopt});
    EXPECT_FALSE(host::decide(list, "plugin:fs|read_file", OURS).allowed);
    // The denial outweighs the "*" grant for main, while every other window keeps the grant.
    EXPECT_TRUE(host::decide(list, "plugin:fs|read_file", Caller{"other", "other", true}).allowed);
}

TEST(PermissionList, ScopesGoToTheirCommands) {
    auto url_patterns = [](const host::ScopeLists& s, bool allow) {
        std::vector<std::string> out;
        for (const auto& e : allow ? s.allow : s.deny)
            out.push_back(e.at("url").get<std::string>());
        return out;
    };
    const std::vector<std::string> allow{"https://*.quelt.com", "https://*.tavtools.com",
                                         "https://*.tencentcloudapi.com", "https://api.ipify.org"};
    for (const char* cmd : {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}) {
        auto d = host::decide(compiled(), std::string("plugin:http|") + cmd, OURS);
        ASSERT_TRUE(d.allowed);
        // Repeated grants repeat entries; the set of patterns is the same.
        auto got = url_patterns(d.scopes, true);
        // std::unique drops only adjacent repeats, and the first four entries left are compared
        // with the expected patterns.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        if (got.size() > 4) got.resize(4);
        EXPECT_EQ(got, allow) << cmd;
        // The deny list starts with the one host the URL scope test shows refused despite the
        // wildcard.
        EXPECT_EQ(url_patterns(d.scopes, false).front(), "https://private.quelt.com");
    }

    auto shell = host::decide(compiled(), "plugin:shell|execute", OURS);
    std::vector<std::string> programs;
    for (const auto& e : shell.scopes.allow) programs.push_back(e.at("name"));
    // The shell allow entries come in the order they were declared.
    EXPECT_EQ(programs, (std::vector<std::string>{"run-git-config", "exec-explorer"}));
    EXPECT_TRUE(host::decide(compiled(), "plugin:shell|open", OURS).scopes.allow.empty());

    // The same sequence as APP_FS in the scope test, repeats included; here it is compared as it
    // stands, with nothing removed.
    const std::vector<std::string> fs{"$APPLOCALDATA",
                                      "$APPLOCALDATA/**",
                                      "$APPLOCALDATA",
                                      "$APPLOCALDATA/*",
                                      "$APPDATA/Data/*",
                                      "$APPDATA/Cache/*",
                                      "$APPLOCALDATA",
                                      "$APPLOCALDATA/**",
                                      "$DOCUMENT",
                                      "$DOCUMENT/**",
                                      "$DOCUMENT",
                                      "$DOCUMENT/*",
                                      "$DOCUMENT/Tavtools/*",
                                      "$DOCUMENT/Tavtools/*",
                                      "$DOCUMENT",
                                      "$DOCUMENT/**"};
    // Reading, writing and removing all carry the same path list and no deny entries.
    for (const char* cmd : {"read_text_file", "write", "remove"}) {
        auto d = host::decide(compiled(), std::string("plugin:fs|") + cmd, OURS);
        std::vector<std::string> got;
        for (const auto& e : d.scopes.allow) got.push_back(e.at("path").get<std::string>());
        EXPECT_EQ(got, fs) << cmd;
        EXPECT_TRUE(d.scopes.deny.empty());
    }
    // Other facilities get no scope.
    EXPECT_TRUE(host::decide(compiled(), "plugin:store|get", OURS).scopes.allow.empty());
}

}  // namespace
