/*
 * Builds and reads a perfect-hash index over asset paths. A path's hash picks a bucket, that
 * bucket's displacement plus the hash picks a slot, and the slot holds the entry number.
 * build_asset_index searches for displacements so that no two paths share a slot. lookup_asset
 * then needs one bucket read, one slot read and one path comparison.
 */
#include "assets/detail/asset_index.h"

#include <algorithm>
#include <numeric>

namespace tavori::detail {

std::uint64_t asset_path_hash(std::string_view path) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

Result<AssetIndexData> build_asset_index(const std::vector<std::string>& paths) {
    const std::size_t n = paths.size();
    {
        std::vector<std::string_view> sorted(paths.begin(), paths.end());
        std::sort(sorted.begin(), sorted.end());
        auto dup = std::adjacent_find(sorted.begin(), sorted.end());
        // Two equal paths would always need the same slot, so no displacement could ever separate
        // them.
        if (dup != sorted.end()) return fail("repeated asset path: " + std::string(*dup));
    }
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = asset_path_hash(paths[i]);

    // About four keys per bucket and a fifth of the slots spare: the search
    // for displacements then ends quickly even for the last buckets.
    for (std::size_t extra = n / 4 + 1;; extra *= 2) {
        // The bucket count stays fixed while extra doubles on each retry; for 10 paths there are 3
        // buckets, and the slot count goes 13, 16, 22 and so on.
        const std::size_t bucket_count = std::max<std::size_t>(1, (n + 3) / 4);
        const std::size_t slot_count = n + extra;
        std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
        for (std::size_t i = 0; i < n; ++i)
            buckets[asset_bucket(hashes[i], bucket_count)].push_back(static_cast<std::uint32_t>(i));
        std::vector<std::size_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0);
        // The largest buckets go first, while most slots are still free; stable_sort keeps ties in
        // bucket order, so the same paths always give the same index.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return buckets[a].size() > buckets[b].size();
        });

        AssetIndexData data{std::vector<std::uint32_t>(bucket_count, 0),
                            std::vector<std::uint32_t>(slot_count, kNoEntry)};
        bool placed_all = true;
        std::vector<std::size_t> taken;
        for (std::size_t b : order) {
            const auto& keys = buckets[b];
            // Buckets are in descending size, so the first empty one means the rest are empty too;
            // their displacement stays 0.
            if (keys.empty()) break;
            bool placed = false;
            for (std::uint32_t d = 0; d < 100000 && !placed; ++d) {
                taken.clear();
                bool ok = true;
                for (std::uint32_t k : keys) {
                    std::size_t s = asset_slot(hashes[k], d, slot_count);
                    // taken catches two keys of the same bucket that land on one slot under this
                    // displacement.
                    if (data.slots[s] != kNoEntry ||
                        std::find(taken.begin(), taken.end(), s) != taken.end()) {
                        ok = false;
                        break;
                    }
                    taken.push_back(s);
                }
                if (!ok) continue;
                for (std::size_t j = 0; j < keys.size(); ++j) data.slots[taken[j]] = keys[j];
                data.displacements[b] = d;
                placed = true;
            }
            // A bucket with no fitting displacement ends this attempt, and the outer loop retries
            // with more slots.
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return data;
    }
}

std::uint32_t lookup_asset(const AssetTable& table, std::string_view key) {
    const auto& index = table.index;
    if (index.slots.empty() || index.displacements.empty()) return kNoEntry;
    const std::uint64_t h = asset_path_hash(key);
    const std::uint32_t d = index.displacements[asset_bucket(h, index.displacements.size())];
    const std::uint32_t e = index.slots[asset_slot(h, d, index.slots.size())];
    // A key that is not in the table still lands on some slot, maybe another entry's, so the
    // stored path must equal the key.
    if (e == kNoEntry || e >= table.entries.size() || table.entries[e].path != key) return kNoEntry;
    return e;
}

}  // namespace tavori::detail
