#pragma once
// The perfect-hash index of an asset table: shared by the lookup, the packer
// and the benchmarks, so all three agree on the hash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"
#include "common/result.h"

namespace tavori::detail {

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// 64-bit FNV-1a, finished with a strong mix so that both halves are usable.
[[nodiscard]] std::uint64_t asset_path_hash(std::string_view path);

[[nodiscard]] inline std::size_t asset_slot(std::uint64_t hash, std::uint32_t displacement,
                                            std::size_t slot_count) {
    std::uint64_t x = hash + (static_cast<std::uint64_t>(displacement) + 1) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<std::size_t>(x % slot_count);
}

[[nodiscard]] inline std::size_t asset_bucket(std::uint64_t hash, std::size_t bucket_count) {
    return static_cast<std::size_t>((hash >> 32) % bucket_count);
}

struct AssetIndexData {
    std::vector<std::uint32_t> displacements;
    std::vector<std::uint32_t> slots;
};

// Builds the index for these paths (entry i has paths[i]). Fails on a
// repeated path. Deterministic: the same paths give the same index.
[[nodiscard]] Result<AssetIndexData> build_asset_index(const std::vector<std::string>& paths);

// Entry number for the key, or kNoEntry.
[[nodiscard]] std::uint32_t lookup_asset(const AssetTable& table, std::string_view key);

}  // namespace tavori::detail
