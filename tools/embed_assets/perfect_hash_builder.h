// Search for a perfect hash over a fixed set of paths (hash and displace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murenta::embed {

struct PerfectHash {
    std::uint64_t seed = 0;
    std::vector<std::uint32_t> displacements;  // one per bucket
    std::vector<std::size_t> slot_of_key;      // key i lives in slot slot_of_key[i]
};

// Nothing when the paths are not distinct (no perfect hash exists then).
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths);

}  // namespace murenta::embed
