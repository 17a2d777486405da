/*
 * Answers the page's greet_you and get_live_html calls. command_handler claims a call by name and
 * moves it into a coroutine spawned detached on host::runtime(), so the handler returns before any
 * answer exists. Each task reads its one string argument, answers an argument error at once, and
 * otherwise awaits its adapter and responds once.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/live/live_commands.h"
#include "host/plugins/store/store.h"
#include "lib/adapters.h"
#include "lib/app.h"

namespace tavori {
namespace {

using boost::asio::awaitable;

// The failure text names the key and the command; for example, key "name" of greet_you with args
// {"name": 5} gives "invalid args `name` for command `greet_you`: invalid type: number, expected a
// string".
Result<std::string> string_argument(const host::Invoke& call, const std::string& key) {
    std::string prefix = "invalid args `" + key + "` for command `" + call.cmd + "`: ";
    if (call.raw) return fail(prefix + "expected a JSON object of arguments, got raw bytes");
    if (!call.args.is_object() || !call.args.contains(key))
        return fail(prefix + "command " + call.cmd + " missing required key " + key);
    const auto& v = call.args.at(key);
    if (!v.is_string()) return fail(prefix + "invalid type: " + std::string(v.type_name()) + ", expected a string");
    return v.get<std::string>();
}

awaitable<void> greet_you_task(host::Invoke call) {
    auto name = string_argument(call, "name");
    if (!name) {
        call.respond(host::answer_error(nlohmann::json(name.error().message)));
        co_return;
    }
    std::string greeting = co_await call_greet_you(std::move(*name));
    call.respond(host::answer_value(nlohmann::json(greeting)));
}

awaitable<void> get_live_html_task(host::Invoke call) {
    auto url = string_argument(call, "url");
    if (!url) {
        call.respond(host::answer_error(nlohmann::json(url.error().message)));
        co_return;
    }
    const host::App* app = APP_HANDLE.get();
    // The store is read only if and when call_get_live_html calls this closure, not when the task
    // starts.
    LiveCookie cookie = [app = app ? *app : host::App()]() -> Result<std::optional<nlohmann::json>> {
        if (!app) return fail("the application handle is not set");
        return host::store_read(app, "settings.json", LIVE_COOKIE_KEY);
    };
    auto outcome = co_await call_get_live_html(std::move(*url), std::move(cookie));
    if (outcome) {
        call.respond(host::Answer(std::move(*outcome)));  // already compact JSON text
    } else {
        // The error text is wrapped as a JSON string value, while a success text goes out
        // unchanged.
        call.respond(host::answer_error(nlohmann::json(outcome.error())));
    }
}

}  // namespace

// The call is moved out only when it is claimed; on false it is left untouched for the host's
// other handlers.
bool command_handler(host::Invoke& call) {
    if (call.cmd == "greet_you") {
        invoke_greet_you(std::move(call));
        return true;
    }
    if (call.cmd == "get_live_html") {
        invoke_get_live_html(std::move(call));
        return true;
    }
    return false;
}

void invoke_greet_you(host::Invoke call) {
    boost::asio::co_spawn(host::runtime(), greet_you_task(std::move(call)), boost::asio::detached);
}

void invoke_get_live_html(host::Invoke call) {
    boost::asio::co_spawn(host::runtime(), get_live_html_task(std::move(call)), boost::asio::detached);
}

}  // namespace tavori
