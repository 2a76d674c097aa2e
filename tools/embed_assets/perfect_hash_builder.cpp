/*
 * Searches for a seed and one displacement per bucket that send n distinct paths to n slots with
 * no collision and no gap. build_perfect_hash rejects duplicates, then runs try_seed with seeds 0
 * to 63 and returns the first success. Hashing and slot arithmetic come from app/path_hash.h, so a
 * lookup must use those same functions with the stored seed and displacements.
 */
#include "perfect_hash_builder.h"

#include <algorithm>
#include <set>

#include "app/path_hash.h"

namespace murenta::embed {
namespace {

constexpr std::uint32_t kMaxDisplacement = 1u << 20;
constexpr std::uint64_t kSeedTries = 64;

std::optional<PerfectHash> try_seed(const std::vector<std::string>& paths, std::uint64_t seed) {
    const std::size_t n = paths.size();
    // About two keys per bucket, rounded up: 5 paths give 3 buckets, 1 path gives 1.
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + 1) / 2);

    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = path_hash(seed, paths[i]);
        buckets[bucket_of(hashes[i], bucket_count)].push_back(i);
    }
    // Largest buckets first, while most slots are still free.
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash result{seed, std::vector<std::uint32_t>(bucket_count, 0), std::vector<std::size_t>(n, 0)};
    std::vector<bool> taken(n, false);
    for (std::size_t b : order) {
        const auto& keys = buckets[b];
        if (keys.empty()) continue;
        bool placed = false;
        for (std::uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
            std::vector<std::size_t> slots;
            bool clash = false;
            for (std::size_t key : keys) {
                const std::size_t s = slot_of(hashes[key], d, n);
                // `slots` catches two keys of this bucket meeting each other, `taken` those placed
                // earlier.
                if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                    clash = true;
                    break;
                }
                slots.push_back(s);
            }
            if (clash) continue;
            // Slots are claimed only once the whole bucket fits, so a failed displacement needs no
            // undoing.
            for (std::size_t k = 0; k < keys.size(); ++k) {
                taken[slots[k]] = true;
                result.slot_of_key[keys[k]] = slots[k];
            }
            result.displacements[b] = d;
            placed = true;
        }
        if (!placed) return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths) {
    // Equal paths hash alike under any seed, so the search could only run through its full range
    // and fail.
    if (std::set<std::string>(paths.begin(), paths.end()).size() != paths.size()) return std::nullopt;
    if (paths.empty()) return PerfectHash{};
    for (std::uint64_t seed = 0; seed < kSeedTries; ++seed) {
        if (auto found = try_seed(paths, seed)) return found;
    }
    return std::nullopt;
}

}  // namespace murenta::embed
