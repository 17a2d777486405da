// Web-view requests for the embedded content: asset_key over any decoded path,
// serve_asset over any URI, against a small packed table.
#include <string>

#include "assets/asset_table.h"
#include "fuzz_check.h"

namespace tavori {
const AssetTable& fixture_assets();
}

namespace {

void check_key(const std::string& key) {
    FUZZ_CHECK(!key.empty() && key.front() == '/');
    FUZZ_CHECK(key.find("//") == std::string::npos && key.find('\\') == std::string::npos);
    FUZZ_CHECK(key == "/" || key.back() != '/');
    FUZZ_CHECK(key.find("/./") == std::string::npos && !key.ends_with("/."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr std::string_view origin = "tavori://localhost";
    const std::string_view in = fuzz::as_text(data, size);

    const std::string key = tavori::asset_key(in);
    check_key(key);
    FUZZ_CHECK(tavori::asset_key(key) == key);

    const auto& table = tavori::fixture_assets();
    for (const std::string& uri : {std::string(origin) + "/" + std::string(in), std::string(in)}) {
        const tavori::AssetResponse r = tavori::serve_asset(table, uri, origin);
        // The table has "/index.html", so every request gets content.
        FUZZ_CHECK(r.status == 200);
        FUZZ_CHECK(!r.headers.empty() && r.headers.front().first == "Content-Type" &&
                   r.headers.front().second == r.content_type && !r.content_type.empty());
        bool cors = false;
        for (const auto& [name, value] : r.headers)
            cors |= name == "Access-Control-Allow-Origin" && value == origin;
        FUZZ_CHECK(cors);
    }
    return 0;
}
