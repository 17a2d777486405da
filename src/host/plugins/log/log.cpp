/*
 * Routes log records from the host and from the page to spdlog sinks chosen by LogSettings. The
 * plugin's setup builds one unregistered spdlog logger over file, page and stdout sinks and keeps
 * the LogState through manage. It then installs the app's log sink, which forwards to
 * write_record. Both that sink and the log command pass through write_record, which drops records
 * below the configured level and gives spdlog a line already built by format_log_line. PageSink
 * turns each record back into an event for the pages.
 */
#include "host/plugins/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <mutex>

#include "host/args.h"
#include "host/detail/state.h"

namespace host {
namespace {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
            return "TRACE";
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warn:
            return "WARN";
        case LogLevel::error:
            return "ERROR";
    }
    // Reached only for a value outside the enumerators, which then reads as INFO; spd_level below
    // falls back the same way.
    return "INFO";
}

spdlog::level::level_enum spd_level(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
            return spdlog::level::trace;
        case LogLevel::debug:
            return spdlog::level::debug;
        case LogLevel::info:
            return spdlog::level::info;
        case LogLevel::warn:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// spdlog's critical folds into error, and off or any other value becomes info.
LogLevel our_level(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return LogLevel::trace;
        case spdlog::level::debug:
            return LogLevel::debug;
        case spdlog::level::warn:
            return LogLevel::warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return LogLevel::error;
        default:
            return LogLevel::info;
    }
}

// Sends each record to the pages as "log://log" with its level and formatted line.
class PageSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit PageSink(std::weak_ptr<AppState> app) : app_(std::move(app)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The sink holds the app weakly so it does not keep the app alive; a record that arrives
        // after the app is gone is dropped.
        App app = app_.lock();
        if (!app) return;
        Json payload = Json::object();
        // The level goes out as the integer value of LogLevel, the same scale the log command
        // takes in.
        payload["level"] = static_cast<int>(our_level(msg.level));
        payload["message"] = std::string(msg.payload.data(), msg.payload.size());
        emit(app, "log://log", std::move(payload));
    }
    void flush_() override {}

private:
    std::weak_ptr<AppState> app_;
};

struct LogState {
    std::shared_ptr<spdlog::logger> logger;
    LogLevel level = LogLevel::trace;
};

void write_record(LogState& s, LogLevel level, std::string_view target, std::string_view message) {
    // Records are filtered by the enumerators' underlying values, so this relies on LogLevel
    // growing with severity: a record passes when its value is at least the configured one.
    if (static_cast<int>(level) < static_cast<int>(s.level)) return;
    s.logger->log(spd_level(level), "{}", format_log_line(level, target, message));
}

}  // namespace

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills this local tm, so calls share no static buffer as std::localtime would.
    localtime_r(&now, &tm);
    char stamp[40];
    // The stamp takes 22 characters, well inside the 40-byte buffer.
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string out = stamp;
    out += "[";
    out += target;
    out += "][";
    out += level_name(level);
    out += "] ";
    out += message;
    return out;
}

Plugin log_plugin(LogSettings settings) {
    Plugin p;
    p.name = "log";
    // One LogState is shared by setup, the log command and the app's sink closure; its level is
    // set here, but its logger exists only after setup has run.
    auto state = std::make_shared<LogState>();
    state->level = settings.level;
    p.setup = [state, settings](const App& app, const Json&) -> Result<void> {
        std::vector<spdlog::sink_ptr> sinks;
        for (LogTarget t : settings.targets) {
            switch (t) {
                case LogTarget::log_dir: {
                    auto dir = resolve_path_variable(app, "$APPLOG");
                    if (!dir) return tl::unexpected(dir.error());
                    std::string name = settings.file_name.empty()
                                           ? config(app).identity.product_name + ".log"
                                           : settings.file_name;
                    try {
                        // The rotating sink keeps one old file next to the current one: once the
                        // file passes max_file_size bytes it is moved aside and a new file
                        // started.
                        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                            (*dir / name).string(), settings.max_file_size, 1));
                    } catch (const spdlog::spdlog_ex& e) {
                        // A file that cannot be opened fails the whole setup, with spdlog's
                        // message attached.
                        return tavori::fail(std::string("cannot open the log file: ") + e.what());
                    }
                    break;
                }
                case LogTarget::webview:
                    sinks.push_back(std::make_shared<PageSink>(std::weak_ptr<AppState>(app)));
                    break;
                case LogTarget::stdout_:
                    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
                    break;
            }
        }
        // Not registered with spdlog: nothing else can reach its default (stdout) logger here.
        state->logger = std::make_shared<spdlog::logger>("host", sinks.begin(), sinks.end());
        // "%v" prints only the message, because write_record already passes a full line. The
        // logger level of trace lets every record through, since filtering happens in
        // write_record, and flush_on(trace) writes each record out at once.
        state->logger->set_pattern("%v");
        state->logger->set_level(spdlog::level::trace);
        state->logger->flush_on(spdlog::level::trace);
        manage(app, state);
        // The closure holds the state weakly, so records sent after the state is gone are dropped
        // without a trace.
        set_log_sink(app, [weak = std::weak_ptr<LogState>(state)](
                              LogLevel level, std::string_view target, std::string_view message) {
            if (auto s = weak.lock()) write_record(*s, level, target, message);
        });
        // The exit hook holds the state strongly, so the logger is still there to flush at exit.
        add_exit_hook(app, [state] { state->logger->flush(); });
        return {};
    };
    // plugin:log|log {level: 1..5, message, location?}
    p.commands["log"] = [state](Json args, CallContext ctx, Responder respond) {
        auto msg = args.find("message");
        auto lvl = args.find("level");
        if (msg == args.end() || !msg->is_string()) return respond(missing_arg("log", "message"));
        // A missing or non-integer level counts as 3, and an integer outside 1..5 is refused; the
        // accepted value is cast straight onto LogLevel.
        int level = lvl != args.end() && lvl->is_number_integer() ? lvl->get<int>() : 3;
        if (level < 1 || level > 5) return respond(bad_args("log", "level", "expected 1 to 5"));
        std::string target = "webview";
        // A non-empty string location is appended to the target: "app.js:12" gives
        // "webview:app.js:12", while a missing or empty one leaves "webview".
        if (auto loc = args.find("location");
            loc != args.end() && loc->is_string() && !loc->get<std::string>().empty())
            target += ":" + loc->get<std::string>();
        write_record(*state, static_cast<LogLevel>(level), target, msg->get<std::string>());
        (void)ctx;
        respond(answer_value(Json(nullptr)));
    };
    return p;
}

}  // namespace host
