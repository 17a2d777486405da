/*
 * Builds reply records: JSON object replies serialised compactly with status 200, plain-text
 * replies with a caller-given status, and the FileBody destructor that closes its descriptor.
 */
#include "http_server/reply.h"

#include <unistd.h>

namespace tavori {

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}

std::string json_reply_text(const JsonReply& reply) {
    // nlohmann::json keeps object keys sorted, which gives the ascending order we promise.
    nlohmann::json j = nlohmann::json::object();
    j["code"] = reply.code;
    j["message"] = reply.message;
    if (reply.timestamp) j["timestamp"] = *reply.timestamp;
    // The replace handler turns invalid UTF-8 in a message into U+FFFD instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpReply to_http(const JsonReply& reply) {
    return HttpReply{200,
                     {{"Content-Type", "application/json; charset=utf-8"}},
                     json_reply_text(reply),
                     nullptr};
}

HttpReply plain_text_reply(unsigned status, std::string body) {
    return HttpReply{
        status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
}

}  // namespace tavori
