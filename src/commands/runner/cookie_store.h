#pragma once
// The cookies a site sets during one lookup, sent back on the later hops of its redirects
// (RFC 6265: storage by section 5.3, the Cookie header by section 5.4).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavori {

// What cookies and redirects look at in a URL; scheme and host in lower case, the port
// always given (the scheme's default when the URL has none), the path "/" when empty.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};

// Fails for a URL that does not parse or names no scheme.
[[nodiscard]] Result<UrlParts> url_parts(const std::string& url);

// The absolute URL a Location value leads to from base.
[[nodiscard]] Result<std::string> resolve_location(const std::string& base,
                                                   const std::string& location);

struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, without a leading dot
    std::string path;
    bool host_only = true;
    bool secure = false;
    std::optional<std::time_t> expires;  // none: until the lookup ends
    uint64_t created = 0;                // order of creation, kept when a cookie is replaced
};

struct CookieStore {
    std::vector<StoredCookie> cookies;
    uint64_t next_created = 0;
};

// Stores what one Set-Cookie value of an answer from `from` sets, replaces or removes;
// a value that does not parse, holds control characters or names a domain the host
// may not set is ignored.
void store_set_cookie(CookieStore& store, const UrlParts& from, std::string_view set_cookie,
                      std::time_t now);

// The "name=value; ..." list for a request to `to`: longer paths first, then older cookies
// first; empty when no cookie applies.
[[nodiscard]] std::string cookie_header_for(const CookieStore& store, const UrlParts& to,
                                            std::time_t now);

}  // namespace tavori
