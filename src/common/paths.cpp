#include "common/paths.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavori {
namespace {

Result<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME is not set");
    return std::filesystem::path(home);
}

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
    const char* v = std::getenv(name);
    if (v && *v == '/') return v;  // relative values are invalid by the XDG rules
    return fallback;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
    auto home = home_dir();
    if (!home) return tl::unexpected(home.error());
    return env_dir("XDG_DATA_HOME", *home / ".local/share") / APP_IDENTIFIER;
}

Result<std::filesystem::path> app_log_dir() {
    auto data = app_data_dir();
    if (!data) return data;
    return *data / "logs";
}

Result<std::filesystem::path> documents_dir() {
    auto home = home_dir();
    if (!home) return tl::unexpected(home.error());
    // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents"
    std::ifstream in(env_dir("XDG_CONFIG_HOME", *home / ".config") / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            if (rest.empty() || rest == "/") break;  // "$HOME/" means the folder is disabled
            return *home / rest.substr(rest[0] == '/' ? 1 : 0);
        }
        if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
    return *home / "Documents";
}

}  // namespace tavori
