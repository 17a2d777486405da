#pragma once
// The shell facility's scope: named programs whose arguments must fit the entry, and the
// targets that open may hand to the system opener.
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

struct ProgramCall {
    std::string program;            // the entry's "cmd", mapped to this system's program
    std::vector<std::string> argv;  // without the program
    bool opener = false;            // the system opener ("explorer"): argv are its targets
};

// Entry: {"name", "cmd", "args"}; "args" is true (any), false or absent (none), or a list
// whose items are fixed texts or {"validator": regex} matched against the whole argument.
// The count of given arguments must equal the list's. An argument that a validator admits
// never begins with "-": only the entry's fixed texts may be options.
[[nodiscard]] Result<ProgramCall> resolve_program(const ScopeLists& scope, std::string_view name,
                                                  const std::vector<std::string>& args);

// http, https, mailto and tel targets only.
[[nodiscard]] bool open_target_allowed(std::string_view target);

}  // namespace host
