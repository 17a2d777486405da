#pragma once
// Thin adapters over the other subsystems, so the shell codes against one small surface.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "host/host.h"
#include "http_server/server.h"

namespace tavori {

// The greeting of greet_you.
[[nodiscard]] boost::asio::awaitable<std::string> call_greet_you(std::string name);

// get_live_html: the LiveRoomInfo as compact JSON text, or the command's error text.
using LiveCookie = std::function<Result<std::optional<nlohmann::json>>()>;
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, std::string>> call_get_live_html(
    std::string url, LiveCookie live_cookie);

// One request of the embedded content.
[[nodiscard]] host::SchemeResponse serve_app_asset(std::string_view uri);

// The local service; completes only when it cannot run.
[[nodiscard]] boost::asio::awaitable<Status> run_local_service(ServerSettings settings);

}  // namespace tavori
