#pragma once
// Password-protected vaults of records and secrets, one snapshot file each. The snapshot is
// sealed with XChaCha20-Poly1305 under the key from the application's password hash; secrets
// stay in libsodium's guarded memory (no access while idle, wiped when freed) and never go
// back to the page: procedures (Ed25519 key generation, public key, signing) use them in place.
// A save writes a temporary file, syncs it and renames it over, so the previous snapshot
// survives any crash.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

using PasswordHash = std::function<std::vector<uint8_t>(std::string_view password)>;

inline constexpr size_t VAULT_KEY_SIZE = 32;

struct Vault;  // behind one mutex; any thread

// A place of a secret: vault and record names (any bytes).
struct SecretLocation {
    std::string vault;
    std::string record;
};

using Bytes = std::vector<uint8_t>;

// Opens the snapshot with the key (wiped here), or starts an empty vault when the file does
// not exist yet. A wrong key or a damaged file fails and changes nothing.
[[nodiscard]] Result<std::shared_ptr<Vault>> vault_open(const std::filesystem::path& snapshot,
                                                        Bytes key);
[[nodiscard]] bool vault_key_matches(Vault& vault, const Bytes& key);
[[nodiscard]] std::filesystem::path vault_path(const Vault& vault);
[[nodiscard]] Result<void> vault_save(Vault& vault);

[[nodiscard]] Result<void> vault_create_client(Vault& vault, const std::string& client);
[[nodiscard]] Result<void> vault_load_client(Vault& vault, const std::string& client);

// Store records; put and remove give the value that was there.
[[nodiscard]] Result<std::optional<Bytes>> vault_get_record(Vault& vault, const std::string& client,
                                                            const std::string& key);
[[nodiscard]] Result<std::optional<Bytes>> vault_put_record(Vault& vault, const std::string& client,
                                                            const std::string& key, Bytes value);
[[nodiscard]] Result<std::optional<Bytes>> vault_remove_record(Vault& vault,
                                                               const std::string& client,
                                                               const std::string& key);

// The secret's bytes are moved into guarded memory and the given buffer wiped.
[[nodiscard]] Result<void> vault_save_secret(Vault& vault, const std::string& client,
                                             const SecretLocation& at, Bytes& secret);

// Ed25519: a new private key (a 32-byte seed) at the location; its public key; a signature.
[[nodiscard]] Result<void> vault_generate_ed25519(Vault& vault, const std::string& client,
                                                  const SecretLocation& at);
[[nodiscard]] Result<Bytes> vault_ed25519_public_key(Vault& vault, const std::string& client,
                                                     const SecretLocation& at);
[[nodiscard]] Result<Bytes> vault_ed25519_sign(Vault& vault, const std::string& client,
                                               const SecretLocation& at, const Bytes& message);

// The page's procedure record {type, payload}: GenerateKey, PublicKey, Ed25519Sign.
[[nodiscard]] Result<Bytes> vault_execute_procedure(Vault& vault, const std::string& client,
                                                    const Json& procedure);

[[nodiscard]] Plugin vault_plugin(PasswordHash hash);

}  // namespace host
