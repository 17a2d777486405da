#include "host/plugins/vault/vault.h"

namespace host {

struct VaultState {
    PasswordHash hash;
};

Plugin vault_plugin(PasswordHash hash) {
    auto state = std::make_shared<VaultState>(VaultState{std::move(hash)});
    return Plugin{"vault",
                  [state](const App& app, const Json&) -> Status {
                      manage(app, state);
                      return {};
                  },
                  {}};
}

}  // namespace host
