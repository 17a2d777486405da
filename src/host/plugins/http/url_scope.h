#pragma once
// URL scopes of the http facility: entries {"url": pattern}, where a pattern is
// scheme "://" host [":" port] [path]; "*" in the host or path stands for any run of
// characters; a pattern without a path admits every path; without a port, the scheme's own.
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

struct NormalUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case, without a trailing dot
    long port = 0;       // the scheme's default when none is given
    std::string path;    // at least "/"
    std::string text;    // the whole URL as it will be requested
};

// Only http and https URLs with an ASCII host name or an IP address are accepted.
[[nodiscard]] Result<NormalUrl> normalize_url(std::string_view text);

// An absolute URL of any scheme as curl reads it; a failure's code is curl's CURLUcode.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as given; an IPv6 address in brackets
    std::string port;    // as given; empty when the URL names none
    std::string path;    // at least "/"
    std::string query;   // without "?"; empty when none
    bool has_userinfo = false;
};
[[nodiscard]] Result<UrlParts> url_parts(std::string_view text);

[[nodiscard]] bool url_pattern_matches(std::string_view pattern, const NormalUrl& url);

// True when the URL matches an allowed pattern and no denied one.
[[nodiscard]] bool url_scope_admits(const ScopeLists& scopes, const NormalUrl& url);

// The target of a redirect's Location, resolved against the URL it came from.
[[nodiscard]] Result<std::string> resolve_location(std::string_view base,
                                                   std::string_view location);

}  // namespace host
