/*
 * Decides what the shell plugin may run and open. resolve_program refuses a name listed in the
 * deny list. Otherwise it takes the first allow entry of that name whose "args" spec fits the
 * given arguments, using fit_args, and returns the command with the fitted arguments.
 * open_target_allowed gates opener targets by scheme.
 */
#include "host/plugins/shell/shell_scope.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/text.h"

namespace host {
namespace {

// Programs that the scope names by their Windows name.
std::string local_program(const std::string& cmd) {
    // Only "explorer" is mapped; every other command is used as written.
    if (cmd == "explorer") return "xdg-open";
    return cmd;
}

bool entry_named(const Json& e, std::string_view name) {
    return e.is_object() && e.contains("name") && e["name"].is_string() &&
           e["name"].get_ref<const std::string&>() == name;
}

// Example: the spec ["-n", {"validator": "[0-9]+"}] admits ["-n", "5"]. It refuses ["-n", "-5"]
// for the leading dash, and ["-n"] for the count.
Result<std::vector<std::string>> fit_args(const Json& spec, const std::vector<std::string>& given) {
    if (spec.is_boolean() && spec.get<bool>()) return given;
    if (spec.is_null() || (spec.is_boolean() && !spec.get<bool>())) {
        if (!given.empty()) return tavori::fail("the program takes no arguments");
        return given;
    }
    if (!spec.is_array()) return tavori::fail("the program's argument list is malformed");
    if (given.size() != spec.size())
        return tavori::fail("expected " + std::to_string(spec.size()) + " arguments, got " +
                            std::to_string(given.size()));
    for (size_t i = 0; i < spec.size(); ++i) {
        const Json& s = spec[i];
        if (s.is_string()) {
            if (given[i] != s.get_ref<const std::string&>())
                return tavori::fail("argument " + std::to_string(i) + " must be " +
                                    s.get<std::string>());
        } else if (s.is_object() && s.contains("validator") && s["validator"].is_string()) {
            // An option could name a file to read or change what the program does.
            if (given[i].starts_with("-"))
                return tavori::fail("argument " + std::to_string(i) + " may not begin with \"-\"");
            // The pattern is compiled on each call. A pattern that fails to compile refuses the
            // argument.
            RE2 re(s["validator"].get<std::string>());
            if (!re.ok() || !RE2::FullMatch(given[i], re))
                return tavori::fail("argument " + std::to_string(i) +
                                    " does not match the validator " +
                                    s["validator"].get<std::string>());
        } else {
            return tavori::fail("the program's argument list is malformed");
        }
    }
    return given;
}

}  // namespace

Result<ProgramCall> resolve_program(const ScopeLists& scope, std::string_view name,
                                    const std::vector<std::string>& args) {
    auto refused = [&] {
        return tavori::fail("program not allowed on the configured shell scope: " +
                            std::string(name));
    };
    // Deny is checked first and by name only, so a denied name is refused even when an allow entry
    // would fit.
    if (std::any_of(scope.deny.begin(), scope.deny.end(),
                    [&](const Json& e) { return entry_named(e, name); }))
        return refused();
    std::optional<Error> last;
    for (const Json& e : scope.allow) {
        // Entries without a string "cmd" are skipped, as if absent.
        if (!entry_named(e, name) || !e.contains("cmd") || !e["cmd"].is_string()) continue;
        auto fitted = fit_args(e.value("args", Json()), args);
        if (!fitted) {
            // The last argument error is kept, so a name whose entries all fail on their arguments
            // reports why.
            last = fitted.error();
            continue;
        }
        const std::string cmd = e["cmd"].get<std::string>();
        // The first fitting entry wins, so entries sharing a name offer alternative argument
        // shapes in list order.
        return ProgramCall{local_program(cmd), std::move(*fitted), cmd == "explorer"};
    }
    if (last)
        return tavori::fail("arguments not allowed for " + std::string(name) + ": " +
                            last->message);
    return refused();
}

bool open_target_allowed(std::string_view target) {
    // The scheme is the text before the first colon, compared in lower case; an empty scheme is
    // refused.
    size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string scheme = tavori::ascii_lower(target.substr(0, colon));
    if (std::any_of(target.begin(), target.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return false;
    if (scheme == "http" || scheme == "https")
        return target.substr(colon).starts_with("://") && target.size() > colon + 3;
    return scheme == "mailto" || scheme == "tel";
}

}  // namespace host
