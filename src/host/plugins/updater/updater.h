#pragma once
// Updates from a manifest endpoint: check, download (with progress), install. A package is
// taken only with a valid minisign signature (the plain "Ed" and the prehashed "ED" form,
// and the trusted comment's global signature) under the configured public key; anything
// else writes nothing. Install swaps the program file in one rename. Only https is fetched.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

struct MinisignKey {
    std::array<uint8_t, 8> id{};
    std::array<uint8_t, 32> key{};
};

// The text of a minisign public-key file (comment line, key line), or only its key line.
[[nodiscard]] Result<MinisignKey> parse_minisign_key(std::string_view text);
// The text of a minisign signature file: both signatures must hold.
[[nodiscard]] Result<void> verify_minisign(const MinisignKey& key, std::span<const uint8_t> data,
                                           std::string_view signature_file);

// Negative, zero or positive as a is older, the same or newer (semantic versions, an
// optional leading "v"; build metadata ignored).
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
    MinisignKey key;
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string extra_ca_file;  // trusted beside the system CAs
};

// Reads the plugin's configuration {endpoints, pubkey (Base64 of the key file)}.
[[nodiscard]] Result<UpdaterSettings> updater_settings_from(const Json& config,
                                                            std::string current_version);

// The endpoint with its placeholders (also percent-encoded ones) replaced.
[[nodiscard]] std::string expand_endpoint(std::string endpoint, const UpdaterSettings& s);

// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept move is seen as throwing
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string date;  // pub_date, "" when absent
    std::string body;  // notes
    std::string url;
    std::string signature;  // the signature file's text
    Json raw;
};

// An update the manifest offers for this target, or none (same or older version).
[[nodiscard]] Result<std::optional<UpdateInfo>> parse_manifest(const Json& manifest,
                                                               const UpdaterSettings& s);

[[nodiscard]] boost::asio::awaitable<Result<std::optional<UpdateInfo>>> check_for_update(
    UpdaterSettings s);

struct DownloadProgress {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(size_t chunk)> chunk;
};
// The package's bytes, only when its signature holds.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<uint8_t>>> download_update(
    UpdateInfo info, UpdaterSettings s, DownloadProgress progress);

// Puts the (verified) package in place of the program in one rename; mode 0755.
[[nodiscard]] Result<void> install_update(std::span<const uint8_t> package,
                                          const std::filesystem::path& program);

// What the program's entry may set over the configuration (tests); empty: the configuration's.
struct UpdaterOverrides {
    std::string endpoint;       // replaces the configured endpoints
    std::string extra_ca_file;  // trusted beside the system CAs
};

// check {} gives null or {rid, currentVersion, version, date, body, rawJson};
// download {rid, event}, install {rid}, download_and_install {rid, event}.
[[nodiscard]] Plugin updater_plugin(UpdaterOverrides overrides);

}  // namespace host
