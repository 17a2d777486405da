#pragma once
// The file-system scope: patterns with path variables, checked against real paths.
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/scope.h"

namespace host {

struct FsScope {
    std::vector<std::string> allow;  // expanded patterns over real (symlink-free) folders
    std::vector<std::string> deny;
};

// Entries are {"path": pattern} objects or plain pattern texts; an entry whose variable
// cannot be resolved is left out.
[[nodiscard]] FsScope make_fs_scope(const ScopeLists& lists, const VariableResolver& resolve);

// Makes the absolute path normal (".." resolved as text), resolves its symlinks (all, or all
// but the last component when follow_last is off) and gives that real path when the scope
// admits it; otherwise "forbidden path: <path>".
[[nodiscard]] Result<std::filesystem::path> scoped_path(const FsScope& scope,
                                                        const std::filesystem::path& path,
                                                        bool follow_last);

}  // namespace host
