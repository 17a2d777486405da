#pragma once
// Reply records of the local service: handlers return these, the session writes them.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_client.h"  // HeaderList

namespace tavori {

struct HttpReply {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
};

// The service's JSON object reply: compact, keys in ascending order, status 200.
struct JsonReply {
    int64_t code = 0;
    nlohmann::json message = "";          // usually a string; 1005 passes the cloud's value on
    std::optional<int64_t> timestamp;     // "/api" only
};

[[nodiscard]] std::string json_reply_text(const JsonReply& reply);
[[nodiscard]] HttpReply to_http(const JsonReply& reply);
[[nodiscard]] HttpReply plain_text_reply(unsigned status, std::string body);

}  // namespace tavori
