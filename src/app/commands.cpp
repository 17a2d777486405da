// The program's own commands: one table {name -> task}. A task decodes its one text argument,
// runs the command on the host's runtime and answers the call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "app/app.h"
#include "commands/live/live_commands.h"
#include "host/args.h"
#include "host/plugins/store/store.h"

namespace tavori {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Checks in order: raw bytes are refused first, then a non-object or an object without the key,
// then a value that is not a string; {"name": 5} gives "invalid type: number, expected a string".
Result<std::string> string_argument(const host::Invoke& call, const std::string& key) {
    auto refused = [&](const std::string& reason) {
        return tl::unexpected(host::arg_error(call.cmd, key, reason));
    };
    if (call.raw) return refused("expected a JSON object of arguments, got raw bytes");
    if (!call.args.is_object() || !call.args.contains(key))
        return refused("command " + call.cmd + " missing required key " + key);
    const auto& v = call.args.at(key);
    if (!v.is_string())
        return refused("invalid type: " + std::string(v.type_name()) + ", expected a string");
    return v.get<std::string>();
}

// The failure text goes back as a JSON string inside an error answer.
void answer_failure(const host::Invoke& call, const std::string& text) {
    call.respond(host::answer_error(json(text)));
}

// A missing or mistyped name is answered with the argument error's message and the task ends;
// otherwise the awaited greeting is answered as a JSON string.
awaitable<void> invoke_greet_you(host::Invoke call) {
    auto name = string_argument(call, "name");
    if (!name) co_return answer_failure(call, name.error().message);
    std::string greeting = co_await greet_you(std::move(*name));
    call.respond(host::answer_value(json(greeting)));
}

awaitable<void> invoke_get_live_html(host::Invoke call) {
    auto url = string_argument(call, "url");
    if (!url) co_return answer_failure(call, url.error().message);
    LiveSettings settings;
    const host::App* app = APPLICATION.get();
    // The reader captures a copy of the handle read when the command starts, or a default
    // host::App when none is set, and refuses an app that tests false before reading the stored
    // cookie setting.
    settings.read_cookie = [app = app ? *app : host::App()]() -> Result<std::string> {
        if (!app) return fail("the application handle is not set");
        auto stored = host::store_read(app, "settings.json", LIVE_COOKIE_KEY);
        if (!stored) return tl::unexpected(stored.error());
        return live_cookie_from_setting(*stored);
    };
    auto info = co_await get_live_html(std::move(*url), std::move(settings));
    if (!info) co_return answer_failure(call, info.error().message);
    // The answer is compact JSON text; the replace handler substitutes invalid UTF-8 in the info
    // instead of throwing while dumping.
    call.respond(host::Answer(to_json(*info).dump(-1, ' ', false, json::error_handler_t::replace)));
}

using CommandTask = awaitable<void> (*)(host::Invoke call);

// std::less<> allows lookup by call.cmd without building a key string.
const std::map<std::string, CommandTask, std::less<>> COMMANDS{
    {"greet_you", invoke_greet_you},
    {"get_live_html", invoke_get_live_html},
};

}  // namespace

// An unknown name returns false and leaves the call untouched; a known name moves the call into
// its task, so the caller's call is moved-from once this returns true.
bool command_handler(host::Invoke& call) {
    auto command = COMMANDS.find(call.cmd);
    if (command == COMMANDS.end()) return false;
    // The task owns the call; the main thread never waits for it.
    boost::asio::co_spawn(host::runtime(), command->second(std::move(call)), boost::asio::detached);
    return true;
}

}  // namespace tavori
