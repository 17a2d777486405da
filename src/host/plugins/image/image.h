#pragma once
// Images held by the page as resource ids: made from RGBA pixels, or decoded (PNG, JPEG,
// ICO, ... whatever gdk-pixbuf reads; no display needed) from bytes or a file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "host/host.h"

namespace host {

struct Image {
    std::vector<uint8_t> rgba;  // row order, 4 bytes per pixel, straight alpha
    uint32_t width = 0;
    uint32_t height = 0;
};

[[nodiscard]] Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint32_t width,
                                            uint32_t height);
[[nodiscard]] Result<Image> decode_image(std::span<const uint8_t> bytes);
[[nodiscard]] Result<Image> load_image(const std::filesystem::path& path);

// new {rgba, width, height}, from_bytes {bytes}, from_path {path}: a resource id;
// rgba {rid}: the pixels; size {rid}: {width, height}.
[[nodiscard]] Plugin image_plugin();

}  // namespace host
