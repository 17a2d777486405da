// The one plugin list, and what the program configures on its facilities: the log targets, the
// second-start callback and the vault key. Test seams are read from the environment here, in
// the program's entry, and handed to the facilities as settings.
#include <sodium.h>

#include <cstdlib>

#include "app/app.h"
#include "common/console.h"
#include "host/plugins/app/app.h"
#include "host/plugins/dialog/dialog.h"
#include "host/plugins/event/event.h"
#include "host/plugins/fs/fs.h"
#include "host/plugins/http/http.h"
#include "host/plugins/image/image.h"
#include "host/plugins/log/log.h"
#include "host/plugins/menu/menu.h"
#include "host/plugins/path/path.h"
#include "host/plugins/process/process.h"
#include "host/plugins/resources/resources.h"
#include "host/plugins/shell/shell.h"
#include "host/plugins/single_instance/single_instance.h"
#include "host/plugins/store/store.h"
#include "host/plugins/tray/tray.h"
#include "host/plugins/updater/updater.h"
#include "host/plugins/vault/vault.h"
#include "host/plugins/websocket/websocket.h"
#include "host/plugins/window/window.h"

namespace tavori {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

host::ShellSettings shell_settings() {
    host::ShellSettings s;
    if (std::string opener = environment("TAVORI_TEST_OPENER"); !opener.empty()) s.opener = opener;
    return s;
}

host::WebSocketSettings websocket_settings() {
    return {environment("TAVORI_CA_FILE"),
            host::parse_connect_to(environment("TAVORI_TEST_CONNECT_TO"))};
}

host::UpdaterOverrides updater_overrides() {
    return {environment("TAVORI_UPDATER_ENDPOINT"), environment("TAVORI_CA_FILE")};
}

}  // namespace

std::vector<host::Plugin> plugin_set() {
    std::vector<host::Plugin> plugins;
    // The host's own: the page shim, the windows and the tray rely on them.
    plugins.push_back(host::app_plugin());
    plugins.push_back(host::event_plugin());
    plugins.push_back(host::path_plugin());
    plugins.push_back(host::image_plugin());
    plugins.push_back(host::resources_plugin());
    plugins.push_back(host::window_plugin());
    plugins.push_back(host::webview_plugin());
    plugins.push_back(host::menu_plugin());
    plugins.push_back(host::tray_plugin());
    // The program's facilities, in their fixed order.
    plugins.push_back(host::websocket_plugin(websocket_settings()));
    plugins.push_back(host::log_plugin(host::LogSettings{
        {host::LogTarget::log_dir, host::LogTarget::webview}, 40000, host::LogLevel::trace, ""}));
    plugins.push_back(host::single_instance_plugin(focus_existing_window));
    plugins.push_back(host::fs_plugin());
    plugins.push_back(host::vault_plugin(vault_password_hash));
    plugins.push_back(host::store_plugin());
    plugins.push_back(host::http_plugin());
    plugins.push_back(host::dialog_plugin());
    plugins.push_back(host::process_plugin());
    plugins.push_back(host::updater_plugin(updater_overrides()));
    plugins.push_back(host::shell_plugin(shell_settings()));
    return plugins;
}

std::vector<uint8_t> vault_password_hash(std::string_view password) {
    // A fixed salt of the application: the same password must always open the same vault.
    static constexpr char SALT_TEXT[] = "com.quelt.tavtools/vault";
    unsigned char salt[crypto_pwhash_SALTBYTES];
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(SALT_TEXT),
                       sizeof SALT_TEXT - 1, nullptr, 0);
    std::vector<uint8_t> key(VAULT_KEY_BYTES);
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt,
                      VAULT_OPSLIMIT, VAULT_MEMLIMIT, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};  // out of memory; the vault refuses an empty key
    }
    return key;
}

void focus_existing_window(const host::App& app, std::vector<std::string>, std::string) {
    auto labels = host::window_labels(app);
    if (labels.empty()) {
        console_err("Sorry, no window found");
        return;
    }
    if (!host::unminimize_window(app, labels.front())) {
        console_err("Can't Bring Window to Unminimize");
        return;
    }
    if (!host::focus_window(app, labels.front())) console_err("Can't Bring Window to Focus");
}

}  // namespace tavori
