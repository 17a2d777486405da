/*
 * Tests the vault: clients holding named records and key material, saved to a snapshot file that
 * opens again only under the key it was written with. Keys come from key_of, a plain hash of the
 * password. Each test opens a fresh vault at snap inside its own temporary directory, acts through
 * the free vault_ functions, saves, and then inspects the file or reopens it. Other tests drive
 * the JSON procedure interface, feed damaged files, and kill a saving process to check that a
 * snapshot survives.
 */
#include "host/plugins/vault/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using host::Bytes;

// A unique temporary directory named from the process id and a steady-clock reading, removed with
// all its contents on destruction.
struct Dir {
    fs::path path = fs::temp_directory_path() /
                    ("vault-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
};

// A fast stand-in for the password hash: the tests are about the vault, not Argon2.
Bytes key_of(std::string_view password) {
    // Hashes the password, unkeyed, to exactly VAULT_KEY_SIZE bytes, so one password gives one key
    // every time.
    Bytes key(host::VAULT_KEY_SIZE);
    crypto_generichash(key.data(), key.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       nullptr, 0);
    return key;
}

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Opens or creates the vault, records a non-fatal failure, and returns null on error so callers
// can ASSERT_TRUE the pointer.
std::shared_ptr<host::Vault> open_ok(const fs::path& p, std::string_view pw) {
    auto v = host::vault_open(p, key_of(pw));
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : nullptr;
}

class Vault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
    Dir dir;
    // The snapshot sits in a subdirectory that does not exist yet, so the first save has to create
    // it.
    fs::path snap = dir.path / "sub" / "vault.hold";
};

TEST_F(Vault, SavedRecordsAndSecretsOpenAgainOnlyWithTheRightPassword) {
    auto v = open_ok(snap, "right");
    ASSERT_TRUE(v);
    // Loading a client is false before it is created, and creating the same id twice fails.
    EXPECT_FALSE(host::vault_load_client(*v, "c1"));  // nothing yet
    ASSERT_TRUE(host::vault_create_client(*v, "c1"));
    EXPECT_FALSE(host::vault_create_client(*v, "c1"));
    // put_record returns the previous value, nullopt for a new key; remove_record returns the
    // value it removed.
    EXPECT_EQ(*host::vault_put_record(*v, "c1", "k", b("v1")), std::nullopt);
    EXPECT_EQ(*host::vault_put_record(*v, "c1", "k", b("record-value-two")), b("v1"));
    EXPECT_EQ(*host::vault_put_record(*v, "c1", "gone", b("x")), std::nullopt);
    EXPECT_EQ(*host::vault_remove_record(*v, "c1", "gone"), b("x"));
    Bytes secret = b("0123456789abcdef0123456789abcdef");
    // Secrets are stored under a pair of names, here vault "vault" and record "seed".
    ASSERT_TRUE(host::vault_save_secret(*v, "c1", {"vault", "seed"}, secret));
    EXPECT_TRUE(secret.empty());  // wiped and taken
    ASSERT_TRUE(host::vault_generate_ed25519(*v, "c1", {"keys", "k1"}));
    auto pk = host::vault_ed25519_public_key(*v, "c1", {"keys", "k1"});
    ASSERT_TRUE(pk);
    EXPECT_FALSE(host::vault_get_record(*v, "nobody", "k"));
    // The saved file is readable and writable by its owner only.
    ASSERT_TRUE(host::vault_save(*v));
    EXPECT_EQ(fs::status(snap).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Nothing of the secrets is in the file in the clear.
    std::ifstream in(snap, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(file.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(file.find("record-value-two"),
              std::string::npos);  // long enough not to occur by chance

    // A wrong key gets the same message as a damaged snapshot, so the error does not tell the two
    // apart.
    auto wrong = host::vault_open(snap, key_of("wrong"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "cannot open the vault: wrong password or damaged snapshot");

    auto again = open_ok(snap, "right");
    ASSERT_TRUE(again);
    EXPECT_TRUE(host::vault_load_client(*again, "c1"));
    EXPECT_EQ(*host::vault_get_record(*again, "c1", "k"), b("record-value-two"));
    // The removed record stays removed after reopening: the lookup succeeds and holds nullopt,
    // unlike the error for an unknown client.
    EXPECT_EQ(*host::vault_get_record(*again, "c1", "gone"), std::nullopt);
    EXPECT_EQ(*host::vault_ed25519_public_key(*again, "c1", {"keys", "k1"}), *pk);
    // The saved 32-byte secret works as an Ed25519 private key (seed).
    unsigned char want_pk[32], sk[64];
    crypto_sign_seed_keypair(
        want_pk, sk, reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(*host::vault_ed25519_public_key(*again, "c1", {"vault", "seed"}),
              Bytes(want_pk, want_pk + 32));
}

// In the JSON procedure form a location gives vault and record each as text or as an array of byte
// values; 118 and 114 are the character codes of v and r, so gen and loc name the same record.
TEST_F(Vault, SignaturesVerifyUnderTheExportedPublicKey) {
    auto v = open_ok(snap, "pw");
    ASSERT_TRUE(host::vault_create_client(*v, "c"));
    host::Json gen = {{"type", "GenerateKey"},
                      {"payload",
                       {{"ty", "Ed25519"},
                        {"output",
                         {{"type", "Generic"},
                          {"payload", {{"vault", host::Json::array({118})}, {"record", "r"}}}}}}}};
    // GenerateKey only stores the key and returns an empty result.
    auto none = host::vault_execute_procedure(*v, "c", gen);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
    host::Json loc = {
        {"vault", "v"},
        {"record", host::Json::array({114})}};  // the same place, spelled as text and bytes
    auto pk = host::vault_execute_procedure(
        *v, "c", {{"type", "PublicKey"}, {"payload", {{"type", "Ed25519"}, {"privateKey", loc}}}});
    ASSERT_TRUE(pk) << pk.error().message;
    ASSERT_EQ(pk->size(), 32u);
    // A signature over "hello" verifies under the exported key, and changing one byte of the
    // message makes verification fail.
    auto sig = host::vault_execute_procedure(
        *v, "c", {{"type", "Ed25519Sign"}, {"payload", {{"privateKey", loc}, {"msg", "hello"}}}});
    ASSERT_TRUE(sig) << sig.error().message;
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(
                  sig->data(), reinterpret_cast<const unsigned char*>("hello"), 5, pk->data()),
              0);
    EXPECT_NE(crypto_sign_verify_detached(
                  sig->data(), reinterpret_cast<const unsigned char*>("hellp"), 5, pk->data()),
              0);

    // Refused: an unknown procedure type, an unsupported key type, a key at a record that does not
    // exist, and a bare string in place of an object.
    for (const host::Json& bad :
         {host::Json{{"type", "SLIP10Generate"}},
          host::Json{{"type", "GenerateKey"}, {"payload", {{"ty", "X25519"}, {"output", loc}}}},
          host::Json{{"type", "PublicKey"},
                     {"payload",
                      {{"type", "Ed25519"}, {"privateKey", {{"vault", "v"}, {"record", "none"}}}}}},
          host::Json("GenerateKey")}) {
        EXPECT_FALSE(host::vault_execute_procedure(*v, "c", bad)) << bad.dump();
    }
}

// Each damaged form, whether one bit flipped near the end, the last byte cut, foreign text or an
// empty file, fails to open and leaves the file byte for byte as written.
TEST_F(Vault, DamagedOrForeignFilesAreRefusedAndLeftAlone) {
    auto v = open_ok(snap, "pw");
    ASSERT_TRUE(host::vault_create_client(*v, "c"));
    ASSERT_TRUE(host::vault_save(*v));
    std::ifstream in(snap, std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::string flipped = good;
    flipped[flipped.size() - 5] ^= 1;
    for (const std::string& bad :
         {flipped, good.substr(0, good.size() - 1), std::string("not a vault"), std::string()}) {
        std::ofstream(snap, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_FALSE(host::vault_open(snap, key_of("pw")));
        std::ifstream again(snap, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), bad);
    }
    // A key whose length differs from VAULT_KEY_SIZE is refused.
    EXPECT_FALSE(host::vault_open(snap, Bytes(5)));  // a key of the wrong size
}

// A save killed at any moment leaves a snapshot that opens: the old one or the new one.
TEST_F(Vault, ASaveKilledMidwayNeverLosesThePreviousSnapshot) {
    {
        auto v = open_ok(snap, "pw");
        ASSERT_TRUE(host::vault_create_client(*v, "c"));
        ASSERT_TRUE(host::vault_put_record(*v, "c", "gen", b("0")));
        ASSERT_TRUE(host::vault_save(*v));
    }
    // Each round forks a child that adds a 4 MiB record, sets gen to the round number and saves in
    // a loop. The parent waits on the pipe until the child is about to save and kills it after a
    // delay that grows by 3 ms per round, so the kill lands at different points of a save.
    for (int round = 1; round <= 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            auto v = host::vault_open(snap, key_of("pw"));
            // _exit leaves without running gtest's or static destructors in the forked copy.
            if (!v) ::_exit(2);
            // Large enough that a save takes a while; saves until killed.
            (void)host::vault_put_record(**v, "c", "big", Bytes(4 << 20, uint8_t(round)));
            (void)host::vault_put_record(**v, "c", "gen", b(std::to_string(round)));
            (void)!::write(ready[1], "x", 1);
            for (;;) (void)host::vault_save(**v);
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        auto v = host::vault_open(snap, key_of("pw"));
        ASSERT_TRUE(v) << "round " << round << ": " << v.error().message;
        auto gen = host::vault_get_record(**v, "c", "gen");
        ASSERT_TRUE(gen && *gen);
        std::string g((*gen)->begin(), (*gen)->end());
        // gen is 0 from the first snapshot or a round number up to this one, because any earlier
        // round's save may be the last that finished.
        EXPECT_TRUE(g == "0" || std::stoi(g) <= round) << g;
    }
    // Left-over temporary files are only ever beside the snapshot, never in its place.
    for (const auto& e : fs::directory_iterator(snap.parent_path()))
        if (e.path() != snap) {
            // Any other entry in the directory must have .tmp- in its name.
            EXPECT_NE(e.path().filename().string().find(".tmp-"), std::string::npos);
        }
}

}  // namespace
