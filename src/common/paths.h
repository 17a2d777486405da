#pragma once
// The user's folders by the XDG base-directory and user-dirs rules, as GLib reads them: the
// program's path variables and the local service's test stand-in both come from here.
#include <filesystem>
#include <string_view>

namespace tavori {

inline constexpr std::string_view APP_IDENTIFIER = "com.quelt.tavtools";

// $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>).
[[nodiscard]] std::filesystem::path app_data_dir(std::string_view identifier = APP_IDENTIFIER);
// The XDG DOCUMENTS user folder, else $HOME/Documents.
[[nodiscard]] std::filesystem::path documents_dir();

}  // namespace tavori
