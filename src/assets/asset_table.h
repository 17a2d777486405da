#pragma once
// The web content compiled into the executable, and how a web-view request
// for it is answered. Everything here is a pure function of the table and the
// request; the table is constant data, safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavori {

struct AssetEntry {
    std::string_view path;  // "/static/entry/index-x.js": relative to dist, case as on disk
    std::string_view data;  // the whole file as one Brotli stream
    std::size_t size =
        0;  // length of the decoded file; a stream decoding to another length is broken
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// Perfect-hash index over the entries' paths (built with the table).
struct AssetIndex {
    std::span<const std::uint32_t> displacements;  // one per bucket
    std::span<const std::uint32_t> slots;          // entry number, or kNoEntry
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of every .js file
    std::span<const PageHashes> page_hashes;
    AssetIndex index;
};

// The table generated from dist/ at build time.
const AssetTable& embedded_assets();

// The decoded bytes of the asset with exactly this key, or nothing (also when
// its stream does not decode). Decodes anew on every call.
[[nodiscard]] std::optional<std::string> find_asset(const AssetTable& table, std::string_view key);

// Table key of a decoded request path: "/" + the segments (split on "/" and
// "\", empty and "." dropped, ".." kept as it is) joined by "/".
[[nodiscard]] std::string asset_key(std::string_view decoded_path);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
    std::string body;
};

// Answers one web-view request. `origin` is the embedded content's origin
// ("tavori://localhost"): it is removed from the URI and sent back in
// Access-Control-Allow-Origin. A path that names nothing gets "/index.html".
[[nodiscard]] AssetResponse serve_asset(const AssetTable& table, std::string_view uri,
                                        std::string_view origin);

// Content type for bytes served under a request path: ".svg" first, then
// file signatures and HTML start patterns, then the extension table.
[[nodiscard]] std::string asset_content_type(std::string_view bytes, std::string_view path);

// Receives the debug record of every fallback try of serve_asset. Set it once
// before requests are served; by default the records go nowhere.
void set_asset_log_sink(std::function<void(std::string_view)> sink);

}  // namespace tavori
