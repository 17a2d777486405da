# Writes OUT: the two JSON files of config/ as raw strings and the window icon as bytes.
file(READ ${APP_JSON} app_json)
file(READ ${PERMISSIONS_JSON} perm_json)
file(READ ${ICON_RGBA} icon HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon}")
string(LENGTH "${icon}" hex_len)
math(EXPR icon_len "${hex_len} / 2")
file(WRITE ${OUT}.tmp
"// Generated from config/ and icons/ by embed_config.cmake. Do not edit.
#include \"app/config_data.h\"

namespace tavori {

const char APP_CONFIG_JSON[] = R\"tavori_config(${app_json})tavori_config\";
const char PERMISSIONS_JSON[] = R\"tavori_config(${perm_json})tavori_config\";
const uint8_t WINDOW_ICON_RGBA[] = {${icon_bytes}};
const size_t WINDOW_ICON_RGBA_SIZE = ${icon_len};

}  // namespace tavori
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
