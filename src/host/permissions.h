#pragma once
// The decision of the permission list for one facility command called by a page.
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

struct Caller {
    std::string window;        // label of the calling window
    std::string webview;       // label of the calling web view (ours: the window's label)
    bool own_content = false;  // the page is the application's embedded content
};

struct Decision {
    bool allowed = false;
    std::string error;  // the refusal's text when not allowed
    ScopeLists scopes;  // the applicable grants' command scopes, then the facility's global scope
};

// Denials first, then an applicable grant; a key outside the list is refused.
[[nodiscard]] Decision decide(const PermissionList& list, std::string_view key,
                              const Caller& caller);

// "plugin:<facility>|<command>" -> {facility, command}; nothing for any other text.
struct CommandKey {
    std::string facility;
    std::string command;
};
[[nodiscard]] std::optional<CommandKey> split_key(std::string_view key);

}  // namespace host
