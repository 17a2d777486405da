#pragma once
// One running instance per user: a second start hands its argv and working directory to
// the first, which calls the callback on its main thread, and then ends with status 0
// while its application is being built.
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

using SecondLaunch =
    std::function<void(const App& app, std::vector<std::string> argv, std::string cwd)>;

[[nodiscard]] Plugin single_instance_plugin(SecondLaunch on_second_launch);

}  // namespace host
