/*
 * Checks pieces of the app layer by calling them directly with inputs built in each test. These
 * are the first-writer-wins OnceSlot, the vault password key derivation, the mapping from tray
 * events to event names, the configuration and permissions that generate_context returns, and the
 * layout of a log line. The tests share no state. Only the OnceSlot race starts threads, and it
 * joins all of them before checking.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/plugins/log/log.h"
#include "host/plugins/updater/updater.h"

namespace {

// A slot reads null until it is set. The first set succeeds. A later set fails and carries its
// rejected value (2 here) back in the error, so the caller keeps what it tried to store.
TEST(OnceSlot, FirstSetWinsAndLaterSetsGetTheirValueBack) {
    tavori::OnceSlot<int> slot;
    EXPECT_EQ(slot.get(), nullptr);
    ASSERT_TRUE(slot.set(1).has_value());
    auto again = slot.set(2);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), 2);
    EXPECT_EQ(*slot.get(), 1);
}

TEST(OnceSlot, RacingSettersAgreeOnOneValue) {
    // Fifty rounds of eight threads give many chances for the setters to interleave.
    for (int round = 0; round < 50; ++round) {
        tavori::OnceSlot<std::string> slot;
        std::atomic<int> won{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // Each thread offers its own index as a string, so a loser's error can be matched
                // against exactly what that thread passed in.
                auto r = slot.set(std::to_string(i));
                if (r)
                    ++won;
                else
                    EXPECT_EQ(r.error(), std::to_string(i));
                ASSERT_NE(slot.get(), nullptr);  // a loser sees the winner's whole value
            });
        for (auto& t : threads) t.join();
        // Exactly one set wins per round, however the eight threads are scheduled.
        EXPECT_EQ(won.load(), 1);
    }
}

TEST(VaultPasswordHash, SameKeyForSamePasswordAlways) {
    // The key always has VAULT_KEY_BYTES bytes, even for an empty password. One trailing space is
    // enough to give a different key.
    auto a = tavori::vault_password_hash("correct horse");
    EXPECT_EQ(a.size(), tavori::VAULT_KEY_BYTES);
    EXPECT_EQ(a, tavori::vault_password_hash("correct horse"));
    EXPECT_NE(a, tavori::vault_password_hash("correct horse "));
    EXPECT_EQ(tavori::vault_password_hash("").size(), tavori::VAULT_KEY_BYTES);
    // Vaults saved by earlier versions must open: the derivation never changes.
    static const char hex[] = "0123456789abcdef";
    std::string got;
    // Each key byte becomes two lowercase hex digits, high nibble first: the byte 0x9c gives "9c".
    // The whole key is then compared as a single string.
    for (uint8_t b : tavori::vault_password_hash("tavori")) {
        got += hex[b >> 4];
        got += hex[b & 15];
    }
    EXPECT_EQ(got, "639b5e1d1ef7e4afa8f00ce66280c26fdb13d1637dde7c3a9d46243baac964c1");
}

// Left and right clicks name the same event whether pressed or released. A middle click has no
// name. A double click has one name for every button. Enter, move and leave are named by their
// kind alone.
TEST(TrayEventName, Table) {
    using K = host::TrayEventKind;
    using B = host::MouseButton;
    struct Case {
        K kind;
        B button;
        bool pressed;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {K::click, B::left, true, "tray_mouseLeftClick"},
        {K::click, B::left, false, "tray_mouseLeftClick"},
        {K::click, B::right, true, "tray_contextMenu"},
        {K::click, B::right, false, "tray_contextMenu"},
        {K::click, B::middle, true, std::nullopt},
        {K::click, B::middle, false, std::nullopt},
        {K::double_click, B::left, true, "tray_mouseDoubleClick"},
        {K::double_click, B::right, true, "tray_mouseDoubleClick"},
        {K::double_click, B::middle, true, "tray_mouseDoubleClick"},
        {K::enter, B::left, false, "tray_mouseEnter"},
        {K::move, B::left, false, "tray_mouseMove"},
        {K::leave, B::left, false, "tray_mouseLeave"},
    };
    for (const auto& c : cases) {
        host::TrayEvent e{"main", c.kind, c.button, c.pressed, 1, 2};
        EXPECT_EQ(tavori::tray_event_name(e), c.name);
    }
}

// Pins what generate_context returns: the identity, the single window's size and flags, the icon,
// the security settings, the updater and deep-link settings, and the permission grants.
TEST(GenerateContext, CompiledInConfiguration) {
    auto ctx = tavori::generate_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    const auto& c = ctx->config;
    EXPECT_EQ(c.identity.product_name, "Tavori");
    EXPECT_EQ(c.identity.version, "1.2.3");
    EXPECT_EQ(c.identity.identifier, "com.quelt.tavtools");
    EXPECT_EQ(c.identity.description, "一个基于人工智能技术的无人直播工具");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Tavori");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1024, 696));
    EXPECT_TRUE(w.center && w.create && w.visible && w.focus && w.decorations && w.minimizable &&
                w.closable);
    EXPECT_FALSE(w.resizable || w.maximizable);
    EXPECT_EQ(c.default_window_icon.width, 128);
    EXPECT_EQ(c.default_window_icon.height, 128);
    // 128 × 128 pixels at 4 bytes each gives 65536 bytes of RGBA.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 65536u);
    EXPECT_FALSE(c.security.csp.has_value());
    EXPECT_EQ(c.security.asset_scope,
              (std::vector<std::string>{"$APPDATA/**", "$RESOURCE/../**", "**"}));

    const auto& updater = c.plugins.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater.at("endpoints")[0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    // The endpoint keeps its {{...}} placeholders unfilled, so only the start and the end of the
    // address are fixed here.
    EXPECT_TRUE(endpoint.ends_with(
        "/updater.json?target={{target}}&arch={{arch}}&current_version={{current_version}}"));
    auto key = host::updater_settings_from(updater, c.identity.version);  // reads the pubkey
    EXPECT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
    EXPECT_EQ(c.plugins.at("deep-link").at("desktop").at("schemes"),
              nlohmann::json::array({"tavtools", "quelt-tavtools"}));

    const auto& p = ctx->permissions;
    EXPECT_TRUE(p.denials.empty());
    // Every permission's first grant applies to all windows ("*") and is local.
    for (const auto& [key, grants] : p.grants) {
        ASSERT_FALSE(grants.empty());
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"*"}) << key;
        EXPECT_TRUE(grants[0].local) << key;
    }
    // A grant's scope is an index into command_scopes, so entries 1 and 5 must exist for the
    // checks below.
    EXPECT_EQ(p.grants.at("plugin:http|fetch")[0].scope, 1u);
    EXPECT_EQ(p.grants.at("plugin:shell|execute")[0].scope, 5u);
    EXPECT_FALSE(p.grants.contains("plugin:fs|watch"));
    EXPECT_FALSE(p.grants.contains("plugin:shell|spawn"));
    EXPECT_FALSE(p.grants.contains("plugin:window|set_theme"));
    // What the scopes hold is the permission test's business; here only that they were read.
    EXPECT_FALSE(p.command_scopes.at(1).allow.empty());
    EXPECT_FALSE(p.command_scopes.at(5).allow.empty());
    EXPECT_FALSE(p.global_scopes.at("fs").allow.empty());
}

TEST(FormatLogLine, DateTimeTargetLevelMessage) {
    std::string line = host::format_log_line(host::LogLevel::warn, "webview", "hello");
    // The date and time change from run to run, so only the length is compared against a sample
    // line. The bracketed date spans bytes 0 to 11 and the bracketed time spans 12 to 21, so the
    // target starts at 22.
    ASSERT_EQ(line.size(), std::string("[2026-12-16][08:42:59][webview][WARN] hello").size());
    EXPECT_EQ(line.substr(22), "[webview][WARN] hello");
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[11], ']');
    EXPECT_EQ(line[12], '[');
    EXPECT_EQ(line[21], ']');
}

}  // namespace
