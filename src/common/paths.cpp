/*
 * Resolves the program's data folder and the user's documents folder through GLib, treating an
 * unset or empty documents folder as $HOME/Documents.
 */
#include "common/paths.h"

#include <glib.h>

namespace tavori {

std::filesystem::path app_data_dir(std::string_view identifier) {
    return std::filesystem::path(g_get_user_data_dir()) / identifier;
}

std::filesystem::path documents_dir() {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); d && *d)
        return std::filesystem::path(d);
    return std::filesystem::path(g_get_home_dir()) / "Documents";
}

}  // namespace tavori
