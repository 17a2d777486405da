#pragma once
// Logging to configured targets. Lines read "[date][time][target][LEVEL] message".
#include <cstddef>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

enum class LogTarget {
    log_dir,  // a rotating file in the application's log folder
    webview,  // every record goes to the pages as the event "log://log"
    stdout_,  // standard output
};

struct LogSettings {
    std::vector<LogTarget> targets{LogTarget::stdout_, LogTarget::log_dir};
    size_t max_file_size = 40000;  // bytes; then the file is rotated
    LogLevel level = LogLevel::trace;
    std::string file_name;  // empty: "<product name>.log"
};

[[nodiscard]] Plugin log_plugin(LogSettings settings);

// "[2026-12-16][08:42:59][target][INFO] message", local time.
[[nodiscard]] std::string format_log_line(LogLevel level, std::string_view target,
                                          std::string_view message);

}  // namespace host
