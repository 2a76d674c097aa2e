// The perfect hash that places each embedded path in its own slot. The build
// tool searches for a seed and per-bucket displacements; the program repeats
// the same arithmetic at lookup time, so both sides share this one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace murenta {

// Parameters of one generated perfect hash over a fixed set of paths.
struct PathIndex {
    std::uint64_t seed = 0;
    std::span<const std::uint32_t> displacements;  // one per bucket
};

// FNV-1a over the path's bytes, started from the seed: the one pass over the path.
constexpr std::uint64_t path_hash(std::uint64_t seed, std::string_view path) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// A strong 64-bit mix, so a bucket's displacement reshuffles its keys' slots.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

constexpr std::size_t bucket_of(std::uint64_t hash, std::size_t bucket_count) noexcept {
    return static_cast<std::size_t>(hash % bucket_count);
}

constexpr std::size_t slot_of(std::uint64_t hash, std::uint32_t displacement,
                              std::size_t slot_count) noexcept {
    return static_cast<std::size_t>(mix64(hash + displacement) % slot_count);
}

// The only slot where `path` can be stored among `slot_count` entries.
// Callers must still compare the stored path: any other path lands somewhere too.
constexpr std::size_t candidate_slot(const PathIndex& index, std::string_view path,
                                     std::size_t slot_count) noexcept {
    const std::uint64_t h = path_hash(index.seed, path);
    const std::uint32_t d = index.displacements[bucket_of(h, index.displacements.size())];
    return slot_of(h, d, slot_count);
}

}  // namespace murenta
