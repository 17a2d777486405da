#pragma once
// Reply records of the local service: handlers return these, the session writes them.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/http_client.h"  // HeaderList

namespace tavori {

// An open file that is the body of a reply (a cache hit): sent from the file by the
// kernel, never read into memory. Closes the file when the last reply copy goes.
struct FileBody {
    int fd = -1;
    uint64_t size = 0;
    FileBody(int f, uint64_t n) : fd(f), size(n) {}
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    ~FileBody();
};

struct HttpReply {
    unsigned status = 200;
    HeaderList headers;
    std::string body;  // unless `file` is set
    std::shared_ptr<FileBody> file;
};

// The service's JSON object reply: compact, keys in ascending order, status 200.
struct JsonReply {
    int64_t code = 0;
    nlohmann::json message = "";       // usually a string; 1005 passes the cloud's value on
    std::optional<int64_t> timestamp;  // "/api" only
};

[[nodiscard]] std::string json_reply_text(const JsonReply& reply);
[[nodiscard]] HttpReply to_http(const JsonReply& reply);
[[nodiscard]] HttpReply plain_text_reply(unsigned status, std::string body);

}  // namespace tavori
