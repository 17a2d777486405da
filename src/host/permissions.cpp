/*
 * Decides whether a page may call one facility command and which scope lists come with the call.
 * decide parses the key with split_key and refuses when any denial for the key applies to the
 * caller. Otherwise it allows when at least one grant applies, gathering each applying grant's
 * command scope and then the facility's global scope. applies is the one test used for both
 * denials and grants.
 */
#include "host/permissions.h"

#include <algorithm>

#include "host/scope.h"

namespace host {
namespace {

// A grant or denial applies only when the caller's window or web view label matches one of its
// patterns, the grant is local and the page is the application's own content. An empty label never
// matches.
bool applies(const CommandGrant& g, const Caller& c) {
    auto match = [](const std::vector<std::string>& patterns, const std::string& label) {
        return !label.empty() &&
               std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match_label(p, label); });
    };
    bool where = match(g.windows, c.window) || match(g.webviews, c.webview);
    // A grant for remote pages would need its own origin patterns; this host has none.
    return where && g.local && c.own_content;
}

void append(ScopeLists& to, const ScopeLists& from) {
    to.allow.insert(to.allow.end(), from.allow.begin(), from.allow.end());
    to.deny.insert(to.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::optional<CommandKey> split_key(std::string_view key) {
    if (!key.starts_with("plugin:")) return std::nullopt;
    std::string_view rest = key.substr(7);
    size_t bar = rest.find('|');
    // Rejects "plugin:fs", "plugin:|read" and "plugin:fs|". Only the first bar splits, so
    // "plugin:fs|a|b" gives the command "a|b".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return CommandKey{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

Decision decide(const PermissionList& list, std::string_view key, const Caller& caller) {
    Decision d;
    std::string k(key);
    // The refusal text is set first so every early return carries it, e.g. "plugin:fs|read_file
    // not allowed". It is cleared only once a grant applies.
    d.error = k + " not allowed";
    auto parts = split_key(key);
    if (!parts) return d;
    if (auto it = list.denials.find(k); it != list.denials.end()) {
        for (const auto& g : it->second)
            if (applies(g, caller)) return d;
    }
    auto it = list.grants.find(k);
    if (it == list.grants.end()) return d;
    for (const auto& g : it->second) {
        if (!applies(g, caller)) continue;
        d.allowed = true;
        if (!g.scope) continue;
        if (auto s = list.command_scopes.find(*g.scope); s != list.command_scopes.end())
            append(d.scopes, s->second);
    }
    if (!d.allowed) return d;
    d.error.clear();
    if (auto s = list.global_scopes.find(parts->facility); s != list.global_scopes.end())
        append(d.scopes, s->second);
    return d;
}

}  // namespace host
