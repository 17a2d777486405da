/*
 * Keeps per-client records and secrets under one key, holds them in libsodium guarded memory, and
 * persists them as a single XChaCha20-Poly1305 sealed snapshot file. vault_open decrypts the
 * snapshot and parse_plain rebuilds the clients. Record and secret changes stay in memory until
 * vault_save serializes everything through Writer, seals it under a fresh nonce with MAGIC as
 * associated data, and replaces the file. Each Vault's mutex serializes every operation on it. The
 * plugin's commands turn a resource id into a Vault and run the work on runtime(). initialize
 * shares one Vault per snapshot path through OpenVaults and checks a second opener's derived key
 * against the open one.
 */
#include "host/plugins/vault/vault.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/files.h"
#include "host/args.h"
#include "host/plugins/fs/fs.h"
#include "host/resources.h"

namespace host {
namespace {

// ---- guarded memory -------------------------------------------------------------------------

// Bytes in sodium_malloc'd memory: guard pages around, locked, no access while idle,
// wiped by sodium_free.
struct Secret {
    // Starts out no-access: every read or write of the bytes must happen inside a Readable or
    // Writable guard.
    unsigned char* data = nullptr;
    // The logical length, which can be 0 even though a byte is allocated.
    size_t size = 0;

    Secret() = default;
    // A zero length still allocates one byte, so a constructed Secret always has non-null data
    // while size stays 0.
    explicit Secret(size_t n)
        : data(static_cast<unsigned char*>(sodium_malloc(n ? n : 1))), size(n) {
        // Throws instead of leaving an empty Secret, because callers never check data.
        if (!data) throw std::bad_alloc();
        sodium_mprotect_noaccess(data);
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // The moved-from Secret gets null data, so its destructor frees nothing.
    Secret(Secret&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr, o.size = 0; }
    // Swapping hands this object's old buffer to o, and o frees it when it is destroyed.
    Secret& operator=(Secret&& o) noexcept {
        std::swap(data, o.data);
        std::swap(size, o.size);
        return *this;
    }
    ~Secret() {
        if (data) sodium_free(data);  // wipes
    }
};

// Opens a secret for the length of a scope.
struct Readable {
    // Guards must not nest on the same Secret: the inner guard's destructor makes the memory
    // no-access while the outer scope still expects it open. The Secret must outlive the guard.
    const Secret& s;
    explicit Readable(const Secret& secret) : s(secret) { sodium_mprotect_readonly(s.data); }
    ~Readable() { sodium_mprotect_noaccess(s.data); }
};
struct Writable {
    Secret& s;
    explicit Writable(Secret& secret) : s(secret) { sodium_mprotect_readwrite(s.data); }
    ~Writable() { sodium_mprotect_noaccess(s.data); }
};

// Consumes the caller's buffer: the bytes are copied into guarded memory, then wiped and cleared
// in place. Empty input gives a size-0 Secret.
Secret secret_from(Bytes& bytes) {
    Secret s(bytes.size());
    {
        Writable w(s);
        if (!bytes.empty()) std::memcpy(s.data, bytes.data(), bytes.size());
    }
    // Wiped after the copy, so the only plain copy left is in guarded memory.
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
    return s;
}

// ---- the vault ------------------------------------------------------------------------------

struct Client {
    // Records are ordinary Bytes in normal memory. Secrets are keyed by (vault, record) and each
    // sits in its own guarded buffer.
    std::map<std::string, Bytes> records;
    std::map<std::pair<std::string, std::string>, Secret> secrets;
};

// The file header. It is also the associated data, so changing any header byte makes decryption
// fail.
constexpr char MAGIC[8] = {'V', 'A', 'U', 'L', 'T', 0, 0, 1};
// File layout is MAGIC, NONCE bytes of nonce, then ciphertext followed by the TAG. An empty
// vault's 4-byte plaintext gives a file of 8 + 24 + 4 + 16 = 52 bytes.
constexpr size_t NONCE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The plain snapshot, built and read only inside guarded memory. Little-endian u32 lengths:
// clients, then per client its id, records (key, value) and secrets (vault, record, bytes).
struct Writer {
    // Sized exactly by plain_size and written with no bounds checks, so plain_size and vault_save
    // must match field for field.
    Secret buf;
    size_t pos = 0;
    // Little-endian: 258 is written as 02 01 00 00.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) buf.data[pos++] = static_cast<unsigned char>(v >> (8 * i));
    }
    // A u32 length prefix, then the bytes. A zero length writes only the prefix.
    void bytes(const void* p, size_t n) {
        u32(static_cast<uint32_t>(n));
        if (n) std::memcpy(buf.data + pos, p, n);
        pos += n;
    }
};

// ok turns false on the first short read and stays false. Every later read then returns 0 or
// empty, so callers can check once at the end.
struct Reader {
    const unsigned char* p;
    size_t n;
    size_t pos = 0;
    bool ok = true;
    uint32_t u32() {
        // Written as n - pos rather than pos + 4 > n so the test cannot overflow. pos never passes
        // n, so the subtraction cannot underflow.
        if (n - pos < 4) return ok = false, 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(p[pos++]) << (8 * i);
        return v;
    }
    std::pair<const unsigned char*, size_t> bytes() {
        uint32_t len = u32();
        // A length larger than what remains fails the read without moving pos. The null pointer it
        // returns is what text() maps to an empty string.
        if (!ok || n - pos < len)
            return ok = false, std::pair<const unsigned char*, size_t>{nullptr, 0};
        const unsigned char* at = p + pos;
        pos += len;
        return {at, len};
    }
    std::string text() {
        auto [at, len] = bytes();
        return at ? std::string(reinterpret_cast<const char*>(at), len) : std::string();
    }
};

}  // namespace

// The mutex guards clients and every use of key. path is fixed when the vault is opened.
struct Vault {
    std::mutex mutex;
    std::filesystem::path path;
    Secret key;
    std::map<std::string, Client> clients;
};

namespace {

// The caller must hold v.mutex. The pointer stays valid only while that lock is held, because a
// map node never moves but could later be erased.
Result<Client*> client_of(Vault& v, const std::string& id) {
    auto it = v.clients.find(id);
    if (it == v.clients.end()) return tavori::fail("the vault has no client of this id");
    return &it->second;
}

// Same rule as client_of: call under the vault's lock and use the result before releasing it.
Result<const Secret*> secret_at(Client& c, const SecretLocation& at) {
    auto it = c.secrets.find({at.vault, at.record});
    if (it == c.secrets.end()) return tavori::fail("no secret at this location");
    return &it->second;
}

// Mirrors vault_save's layout: 4 for the client count; per client 4 + id + 4 + 4 for the two
// counts; 8 plus key and value per record; 12 plus both names and the bytes per secret. One client
// "a" with record "k" of 3 bytes gives 4 + 13 + 12 = 29.
size_t plain_size(const Vault& v) {
    size_t n = 4;
    for (const auto& [id, c] : v.clients) {
        n += 4 + id.size() + 4 + 4;
        for (const auto& [k, val] : c.records) n += 8 + k.size() + val.size();
        for (const auto& [loc, s] : c.secrets)
            n += 12 + loc.first.size() + loc.second.size() + s.size;
    }
    return n;
}

// Merges into v.clients: a repeated client id merges into one Client, and a later duplicate key or
// location wins. On failure, partly filled state is left in v, which vault_open then discards.
Result<void> parse_plain(Vault& v, const unsigned char* p, size_t n) {
    Reader r{p, n};
    uint32_t clients = r.u32();
    for (uint32_t i = 0; r.ok && i < clients; ++i) {
        // If the id cannot be read, an entry under "" is created, but the loop then stops and the
        // function reports damage.
        Client& c = v.clients[r.text()];
        uint32_t records = r.u32();
        for (uint32_t j = 0; r.ok && j < records; ++j) {
            std::string key = r.text();
            auto [at, len] = r.bytes();
            if (r.ok) c.records[key] = Bytes(at, at + len);
        }
        uint32_t secrets = r.u32();
        for (uint32_t j = 0; r.ok && j < secrets; ++j) {
            std::string vault = r.text();
            std::string record = r.text();
            auto [at, len] = r.bytes();
            if (!r.ok) break;
            // Each secret is copied into its own guarded buffer while the decrypted snapshot is
            // readable.
            Secret s(len);
            {
                Writable w(s);
                if (len) std::memcpy(s.data, at, len);
            }
            c.secrets[{vault, record}] = std::move(s);
        }
    }
    // Trailing bytes count as damage too: the reader must end exactly at n.
    if (!r.ok || r.pos != n) return tavori::fail("the vault snapshot is damaged");
    return {};
}

// missing is true only for ENOENT, returned with empty bytes. Any other read error is reported as
// a failure.
Result<Bytes> read_file(const std::filesystem::path& path, bool& missing) {
    auto text = tavori::read_whole_file(path);
    missing = !text && text.error().code == ENOENT;
    if (missing) return Bytes{};
    if (!text) return tavori::os_failure("cannot read " + path.string(), text.error().code);
    return Bytes(text->begin(), text->end());
}

// Beside the snapshot, synced, then renamed over it: the old file stays whole until the new
// one is complete on disk.
Result<void> replace_snapshot(const std::filesystem::path& path, const Bytes& sealed) {
    std::error_code ec;
    // ec stays clear when the path has no parent, so the check below only fires when
    // create_directories actually failed.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return tavori::fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    const std::string_view bytes(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    if (auto st = tavori::replace_file(path, bytes); !st)
        return tavori::os_failure("cannot write " + path.string(), st.error().code);
    return {};
}

}  // namespace

// Consumes key: it is wiped when its size is wrong, and moved into guarded memory otherwise. A
// missing snapshot yields an empty vault; the file is written only on the first vault_save.
Result<std::shared_ptr<Vault>> vault_open(const std::filesystem::path& snapshot, Bytes key) {
    if (key.size() != VAULT_KEY_SIZE) {
        sodium_memzero(key.data(), key.size());
        return tavori::fail("cannot derive the vault key");
    }
    auto v = std::make_shared<Vault>();
    v->path = snapshot;
    v->key = secret_from(key);

    bool missing = false;
    auto file = read_file(snapshot, missing);
    if (!file) return tl::unexpected(file.error());
    if (missing) return v;
    const Bytes& f = *file;
    // The minimum is header, nonce and tag. Anything shorter than the 4-byte client count still
    // fails later, in parse_plain.
    if (f.size() < sizeof MAGIC + NONCE + TAG || std::memcmp(f.data(), MAGIC, sizeof MAGIC) != 0)
        return tavori::fail("not a vault snapshot: " + snapshot.string());
    // sealed is ciphertext plus tag, so the plaintext buffer needs sealed - TAG bytes. For a
    // 52-byte file: 52 - 8 - 24 = 20 sealed and 4 plain.
    const size_t sealed = f.size() - sizeof MAGIC - NONCE;
    Secret plain(sealed - TAG);
    unsigned long long plain_len = 0;
    int rc;
    {
        Writable w(plain);
        Readable k(v->key);
        // The header is the associated data and the nonce follows it. A wrong key or any changed
        // byte, header included, makes rc nonzero.
        rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data, &plain_len, nullptr, f.data() + sizeof MAGIC + NONCE, sealed, f.data(),
            sizeof MAGIC, f.data() + sizeof MAGIC, v->key.data);
    }
    if (rc != 0) return tavori::fail("cannot open the vault: wrong password or damaged snapshot");
    // The plaintext stays readable only while it is parsed. Its Secret is wiped and freed when the
    // function returns.
    Readable r(plain);
    if (auto st = parse_plain(*v, plain.data, plain_len); !st) return tl::unexpected(st.error());
    return v;
}

// A constant-time compare. A length mismatch returns false at once. initialize uses this to refuse
// a second open of a path with a different password.
bool vault_key_matches(Vault& vault, const Bytes& key) {
    std::lock_guard lock(vault.mutex);
    if (key.size() != vault.key.size) return false;
    Readable k(vault.key);
    return sodium_memcmp(k.s.data, key.data(), key.size()) == 0;
}

std::filesystem::path vault_path(const Vault& vault) {
    return vault.path;
}

// The lock is held through sizing, serializing, sealing and replacing the file. The map cannot
// change between plain_size and the writes, and concurrent saves run one after another.
Result<void> vault_save(Vault& v) {
    std::lock_guard lock(v.mutex);
    Writer w{Secret(plain_size(v))};
    {
        Writable open(w.buf);
        w.u32(static_cast<uint32_t>(v.clients.size()));
        for (const auto& [id, c] : v.clients) {
            w.bytes(id.data(), id.size());
            w.u32(static_cast<uint32_t>(c.records.size()));
            for (const auto& [k, val] : c.records) {
                w.bytes(k.data(), k.size());
                w.bytes(val.data(), val.size());
            }
            w.u32(static_cast<uint32_t>(c.secrets.size()));
            for (const auto& [loc, s] : c.secrets) {
                w.bytes(loc.first.data(), loc.first.size());
                w.bytes(loc.second.data(), loc.second.size());
                // Each secret is opened only for its own copy. The outer Writable is on a
                // different Secret, w.buf, so this is not a nested guard.
                Readable r(s);
                w.bytes(s.data, s.size);
            }
        }
    }
    // MAGIC, nonce, then ciphertext the size of the plaintext, plus the tag.
    Bytes sealed(sizeof MAGIC + NONCE + w.pos + TAG);
    std::memcpy(sealed.data(), MAGIC, sizeof MAGIC);
    // A fresh random nonce on every save, because reusing a nonce under the same key would break
    // the cipher's guarantees.
    randombytes_buf(sealed.data() + sizeof MAGIC, NONCE);
    unsigned long long len = 0;
    {
        Readable p(w.buf);
        Readable k(v.key);
        // Writes ciphertext and tag right after the nonce, and sets len to w.pos + TAG.
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            sealed.data() + sizeof MAGIC + NONCE, &len, w.buf.data, w.pos, sealed.data(),
            sizeof MAGIC, nullptr, sealed.data() + sizeof MAGIC, v.key.data);
    }
    return replace_snapshot(v.path, sealed);
}

Result<void> vault_create_client(Vault& v, const std::string& client) {
    std::lock_guard lock(v.mutex);
    if (v.clients.contains(client))
        return tavori::fail("the vault already has a client of this id");
    v.clients.emplace(client, Client{});
    return {};
}

// Only checks that the client exists: every client is already in memory once the snapshot is
// opened.
Result<void> vault_load_client(Vault& v, const std::string& client) {
    std::lock_guard lock(v.mutex);
    if (!v.clients.contains(client)) return tavori::fail("the vault has no client of this id");
    return {};
}

// Returns a copy of the value. A missing key gives an empty optional, and a missing client gives
// an error.
Result<std::optional<Bytes>> vault_get_record(Vault& v, const std::string& client,
                                              const std::string& key) {
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    auto it = (*c)->records.find(key);
    if (it == (*c)->records.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
}

// Inserts or overwrites the value, and returns the previous value if there was one.
Result<std::optional<Bytes>> vault_put_record(Vault& v, const std::string& client,
                                              const std::string& key, Bytes value) {
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    std::optional<Bytes> old;
    auto& records = (*c)->records;
    if (auto it = records.find(key); it != records.end()) old = std::move(it->second);
    records[key] = std::move(value);
    return old;
}

Result<std::optional<Bytes>> vault_remove_record(Vault& v, const std::string& client,
                                                 const std::string& key) {
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    auto& records = (*c)->records;
    auto it = records.find(key);
    if (it == records.end()) return std::optional<Bytes>();
    std::optional<Bytes> old(std::move(it->second));
    records.erase(it);
    return old;
}

// The caller's buffer is consumed before the lock is taken, even when the client turns out not to
// exist. An existing secret at the location is replaced.
Result<void> vault_save_secret(Vault& v, const std::string& client, const SecretLocation& at,
                               Bytes& secret) {
    Secret s = secret_from(secret);
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    (*c)->secrets[{at.vault, at.record}] = std::move(s);
    return {};
}

// The 32-byte seed is generated directly in guarded memory, and only the seed is stored. The key
// pair is derived again on every use.
Result<void> vault_generate_ed25519(Vault& v, const std::string& client, const SecretLocation& at) {
    Secret seed(crypto_sign_SEEDBYTES);
    {
        Writable w(seed);
        randombytes_buf(seed.data, seed.size);
    }
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    (*c)->secrets[{at.vault, at.record}] = std::move(seed);
    return {};
}

namespace {
// The key pair of a stored seed, its private half in guarded memory.
Result<Bytes> with_keypair(
    Vault& v, const std::string& client, const SecretLocation& at,
    const std::function<Bytes(const unsigned char* pk, const unsigned char* sk)>& use) {
    // The lock stays held while use runs, so use must not call back into this vault, because
    // std::mutex is not recursive.
    std::lock_guard lock(v.mutex);
    auto c = client_of(v, client);
    if (!c) return tl::unexpected(c.error());
    auto seed = secret_at(**c, at);
    if (!seed) return tl::unexpected(seed.error());
    // Seeds are recognised by length alone, so any 32-byte secret stored through save_secret is
    // accepted as a private key.
    if ((*seed)->size != crypto_sign_SEEDBYTES)
        return tavori::fail("the secret is not an Ed25519 private key");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // The 64-byte expanded secret key lives in guarded memory and is wiped when this function
    // returns. The public key on the stack is not secret.
    Secret sk(crypto_sign_SECRETKEYBYTES);
    {
        Readable s(**seed);
        Writable k(sk);
        crypto_sign_seed_keypair(pk, sk.data, (*seed)->data);
    }
    Readable k(sk);
    return use(pk, sk.data);
}
}  // namespace

Result<Bytes> vault_ed25519_public_key(Vault& v, const std::string& client,
                                       const SecretLocation& at) {
    return with_keypair(v, client, at, [](const unsigned char* pk, const unsigned char*) {
        // 32 bytes, the Ed25519 public key size.
        return Bytes(pk, pk + 32);
    });
}

Result<Bytes> vault_ed25519_sign(Vault& v, const std::string& client, const SecretLocation& at,
                                 const Bytes& message) {
    // Produces a detached 64-byte signature over the message bytes.
    return with_keypair(v, client, at, [&](const unsigned char*, const unsigned char* sk) {
        Bytes sig(crypto_sign_BYTES);
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
        return sig;
    });
}

// ---- the page's procedures and commands -------------------------------------------------------

namespace {

// A name or id: a string, or an array of bytes.
Result<std::string> name_of(const Json& value, const char* key, const char* command) {
    // A string is taken as is. A byte array is turned into a string byte by byte, so ids need not
    // be text.
    if (value.is_string()) return value.get<std::string>();
    auto bytes = bytes_of(value, key, command);
    if (!bytes)
        return tavori::fail(
            arg_error(command, key, "expected a string or an array of bytes").message);
    return std::string(bytes->begin(), bytes->end());
}

// A null value counts the same as an absent key.
Result<std::string> name_arg(const Json& args, const char* key, const char* command) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return tl::unexpected(arg_error(command, key, "missing key"));
    return name_of(*it, key, command);
}

// {vault, record}, also in the tagged form {type: "Generic", payload: {vault, record}}.
Result<SecretLocation> location_of(const Json& value, const char* key, const char* command) {
    // The tagged form is recognised only by the presence of "payload", and its type must then be
    // exactly "Generic".
    const Json* body = &value;
    if (value.is_object() && value.contains("payload")) {
        if (value.value("type", "") != "Generic")
            return tl::unexpected(arg_error(command, key, "only Generic locations are supported"));
        body = &value["payload"];
    }
    if (!body->is_object())
        return tl::unexpected(arg_error(command, key, "expected a location {vault, record}"));
    auto vault = name_arg(*body, "vault", command);
    if (!vault) return tl::unexpected(vault.error());
    auto record = name_arg(*body, "record", command);
    if (!record) return tl::unexpected(record.error());
    return SecretLocation{*vault, *record};
}

Result<SecretLocation> location_arg(const Json& args, const char* key, const char* command) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return tl::unexpected(arg_error(command, key, "missing key"));
    return location_of(*it, key, command);
}

Result<void> ed25519_only(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string() || *it != "Ed25519")
        return tavori::fail("unsupported key type: only Ed25519 keys are offered");
    return {};
}

}  // namespace

// A missing payload becomes an empty object, so each branch reports its own missing key.
// GenerateKey returns empty bytes, PublicKey returns the 32-byte key, and Ed25519Sign takes msg as
// a string or a byte array.
Result<Bytes> vault_execute_procedure(Vault& v, const std::string& client, const Json& procedure) {
    constexpr const char* CMD = "execute_procedure";
    if (!procedure.is_object() || !procedure.contains("type") || !procedure["type"].is_string())
        return tl::unexpected(arg_error(CMD, "procedure", "expected {type, payload}"));
    const std::string type = procedure["type"];
    const Json payload = procedure.value("payload", Json::object());
    if (type == "GenerateKey") {
        // GenerateKey's payload names its key type under "ty", while PublicKey's uses "type".
        if (auto st = ed25519_only(payload, "ty"); !st) return tl::unexpected(st.error());
        auto out = location_arg(payload, "output", CMD);
        if (!out) return tl::unexpected(out.error());
        if (auto st = vault_generate_ed25519(v, client, *out); !st)
            return tl::unexpected(st.error());
        return Bytes{};
    }
    if (type == "PublicKey") {
        if (auto st = ed25519_only(payload, "type"); !st) return tl::unexpected(st.error());
        auto at = location_arg(payload, "privateKey", CMD);
        if (!at) return tl::unexpected(at.error());
        return vault_ed25519_public_key(v, client, *at);
    }
    if (type == "Ed25519Sign") {
        auto at = location_arg(payload, "privateKey", CMD);
        if (!at) return tl::unexpected(at.error());
        auto msg = name_arg(payload, "msg", CMD);
        if (!msg) return tl::unexpected(msg.error());
        return vault_ed25519_sign(v, client, *at, Bytes(msg->begin(), msg->end()));
    }
    return tavori::fail("unsupported procedure: " + type);
}

namespace {

// One vault per snapshot file while any id of it is open, so two handles never overwrite
// each other's changes.
struct OpenVaults {
    // hash may be empty. The derived key is then empty and vault_open refuses it.
    PasswordHash hash;
    std::mutex mutex;
    // Entries are never erased. An expired weak_ptr just means the vault is reopened from disk.
    std::map<std::string, std::weak_ptr<Vault>> by_path;
};

// The snapshot is a file the page names: it stays where fs may write, checked before anything
// is read or written there, so a refused path tells nothing about what exists.
Result<std::filesystem::path> snapshot_path(const CallContext& ctx, const std::string& given) {
    if (given.empty()) return tavori::fail("the snapshot path is empty");
    auto base = resolve_path_variable(ctx.app, "$APPDATA");
    if (!base) return tl::unexpected(base.error());
    // The requested path is checked against the scope the fs plugin applies to write_file, with
    // the app data directory as its base.
    return path_in_fs_scope(ctx, "plugin:fs|write_file", given, true, *base);
}

void answer(Responder& respond, const Result<Json>& r) {
    respond(r ? answer_value(*r) : answer_failure(r.error()));
}

// Null when the record did not exist.
Json optional_bytes(const std::optional<Bytes>& b) {
    return b ? bytes_json(*b) : Json(nullptr);
}

// Runs a vault command on the runtime with the vault of `rid` and, when asked, its `client`.
void with_vault(
    const char* command, bool needs_client, Json args, CallContext ctx, Responder respond,
    std::function<Result<Json>(Vault&, const std::string& client, const Json& args)> fn) {
    // The arguments are checked on the calling thread, and the vault work is posted to runtime().
    // The captured shared_ptr keeps the Vault alive until the job finishes.
    auto rid = resource_arg(args, "rid", command);
    if (!rid) return respond(answer_failure(rid.error()));
    auto vault = find_resource<Vault>(ctx.app, *rid);
    if (!vault) return respond(answer_error(Json("no vault with this resource id")));
    std::string client;
    if (needs_client) {
        auto c = name_arg(args, "client", command);
        if (!c) return respond(answer_failure(c.error()));
        client = std::move(*c);
    }
    boost::asio::post(
        runtime(), [vault, client, args = std::move(args), respond, fn = std::move(fn)]() mutable {
            answer(respond, fn(*vault, client, args));
        });
}

}  // namespace

// All commands share one OpenVaults through state, and setup registers it with the app.
Plugin vault_plugin(PasswordHash hash) {
    auto state = std::make_shared<OpenVaults>();
    state->hash = std::move(hash);
    Plugin p;
    p.name = "vault";
    p.setup = [state](const App& app, const Json&) -> Result<void> {
        manage(app, state);
        return {};
    };
    p.commands["initialize"] = [state](Json args, CallContext ctx, Responder respond) {
        auto given = string_arg(args, "snapshotPath", "initialize");
        if (!given) return respond(answer_failure(given.error()));
        auto path = snapshot_path(ctx, *given);
        if (!path) return respond(answer_failure(path.error()));
        auto pw = args.find("password");
        if (pw == args.end() || !pw->is_string())
            return respond(
                answer_failure(arg_error("initialize", "password", "expected a string")));
        std::string password = pw->get<std::string>();
        // The password inside args is wiped after it is copied. The copy is wiped right after
        // hashing on the runtime.
        auto& held = pw->get_ref<std::string&>();
        sodium_memzero(held.data(), held.size());
        boost::asio::post(runtime(), [state, ctx, path = *path, password = std::move(password),
                                      respond]() mutable {
            Bytes key = state->hash ? state->hash(password) : Bytes{};
            sodium_memzero(password.data(), password.size());
            std::shared_ptr<Vault> vault;
            {
                // state->mutex is held across vault_open, so two initializes of the same path
                // cannot both open and register separate vaults.
                std::lock_guard lock(state->mutex);
                // operator[] inserts an empty weak_ptr when the path is new, and lock() then
                // yields null.
                if (auto open = state->by_path[path.string()].lock()) {
                    bool same = vault_key_matches(*open, key);
                    // In this branch the key is wiped here. In the other branch vault_open
                    // consumes it.
                    sodium_memzero(key.data(), key.size());
                    if (!same)
                        return respond(answer_error(
                            Json("cannot open the vault: wrong password or damaged snapshot")));
                    vault = open;
                } else {
                    auto opened = vault_open(path, std::move(key));
                    if (!opened) return respond(answer_failure(opened.error()));
                    vault = *opened;
                    state->by_path[path.string()] = vault;
                }
            }
            // Each successful initialize adds a new resource id, even when it reuses an already
            // open vault.
            respond(answer_value(Json(add_resource(ctx.app, ctx.window, vault))));
        });
    };
    p.commands["create_client"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("create_client", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json&) -> Result<Json> {
                       if (auto st = vault_create_client(v, c); !st)
                           return tl::unexpected(st.error());
                       return Json(nullptr);
                   });
    };
    p.commands["load_client"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("load_client", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json&) -> Result<Json> {
                       if (auto st = vault_load_client(v, c); !st)
                           return tl::unexpected(st.error());
                       return Json(nullptr);
                   });
    };
    p.commands["get_store_record"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("get_store_record", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json& a) -> Result<Json> {
                       auto key = name_arg(a, "key", "get_store_record");
                       if (!key) return tl::unexpected(key.error());
                       auto r = vault_get_record(v, c, *key);
                       if (!r) return tl::unexpected(r.error());
                       return optional_bytes(*r);
                   });
    };
    p.commands["save_store_record"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("save_store_record", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json& a) -> Result<Json> {
                       auto key = name_arg(a, "key", "save_store_record");
                       if (!key) return tl::unexpected(key.error());
                       auto value = bytes_arg(a, "value", "save_store_record");
                       if (!value) return tl::unexpected(value.error());
                       auto r = vault_put_record(v, c, *key, std::move(*value));
                       if (!r) return tl::unexpected(r.error());
                       return optional_bytes(*r);
                   });
    };
    p.commands["remove_store_record"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("remove_store_record", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json& a) -> Result<Json> {
                       auto key = name_arg(a, "key", "remove_store_record");
                       if (!key) return tl::unexpected(key.error());
                       auto r = vault_remove_record(v, c, *key);
                       if (!r) return tl::unexpected(r.error());
                       return optional_bytes(*r);
                   });
    };
    // The secret and the location are checked before with_vault. The secret is then erased from
    // args, so the posted job carries it only through held.
    p.commands["save_secret"] = [](Json args, CallContext ctx, Responder respond) {
        auto secret = bytes_arg(args, "secret", "save_secret");
        if (!secret) return respond(answer_failure(secret.error()));
        // Builds the object form from the top-level vault and recordPath, so errors are reported
        // under recordPath.
        auto at = location_of(Json{{"vault", args.value("vault", Json())},
                                   {"record", args.value("recordPath", Json())}},
                              "recordPath", "save_secret");
        if (!at) return respond(answer_failure(at.error()));
        args.erase("secret");
        auto held = std::make_shared<Bytes>(std::move(*secret));
        with_vault("save_secret", true, std::move(args), std::move(ctx), std::move(respond),
                   [held, at = *at](Vault& v, const std::string& c, const Json&) -> Result<Json> {
                       auto st = vault_save_secret(v, c, at, *held);
                       // Wiped whether or not the save succeeded.
                       sodium_memzero(held->data(), held->size());
                       if (!st) return tl::unexpected(st.error());
                       return Json(nullptr);
                   });
    };
    p.commands["execute_procedure"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("execute_procedure", true, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string& c, const Json& a) -> Result<Json> {
                       auto r = vault_execute_procedure(v, c, a.value("procedure", Json()));
                       if (!r) return tl::unexpected(r.error());
                       return bytes_json(*r);
                   });
    };
    // needs_client is false: only rid is read, and the whole vault is written.
    p.commands["save"] = [](Json args, CallContext ctx, Responder respond) {
        with_vault("save", false, std::move(args), std::move(ctx), std::move(respond),
                   [](Vault& v, const std::string&, const Json&) -> Result<Json> {
                       if (auto st = vault_save(v); !st) return tl::unexpected(st.error());
                       return Json(nullptr);
                   });
    };
    // These commands exist only to answer with an error that names what is not offered.
    for (const char* refused : {"destroy", "remove_secret"}) {
        p.commands[refused] = [name = std::string(refused)](Json, CallContext, Responder respond) {
            respond(answer_error(Json("the vault does not offer " + name)));
        };
    }
    return p;
}

}  // namespace host
