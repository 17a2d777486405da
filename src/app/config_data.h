#pragma once
// The files of config/ and the window icon, compiled in by the build (config_data.cpp).
#include <cstddef>
#include <cstdint>

namespace tavori {

extern const char APP_CONFIG_JSON[];
extern const char PERMISSIONS_JSON[];
extern const uint8_t WINDOW_ICON_RGBA[];
extern const size_t WINDOW_ICON_RGBA_SIZE;

}  // namespace tavori
