#pragma once
// The fs facility: files and folders inside the scope the permission list gives, with paths
// absolute or relative to a baseDir (see docs/bridge.md).
#include <filesystem>
#include <string_view>

#include "host/host.h"

namespace host {

[[nodiscard]] Plugin fs_plugin();

// A path that another facility takes from the page (a vault snapshot, an image, a folder to
// show), held to the file-system scope that the permission list grants for `key` as fs holds
// its own: no NUL, absolute (or relative to `base` when one is given), made normal, symlinks
// resolved (the last one too unless follow_last is off), no hidden names. Gives the real path;
// a refusal reads "forbidden path: <given>", the same whether or not the path exists.
[[nodiscard]] Result<std::filesystem::path> path_in_fs_scope(
    const CallContext& caller, std::string_view key, const std::string& given, bool follow_last,
    const std::filesystem::path& base = {});

}  // namespace host
