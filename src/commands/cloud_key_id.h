// Cloud key ids: "k" and the creation time in Unix milliseconds, 16
// lower-case hexadecimal digits. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace murenta {

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);

// "k" + millis as 16 lower-case hexadecimal digits.
std::string cloud_key_id(std::uint64_t millis);

// The id for millis, moved on to the next millisecond value as long as a
// stored key has it: two adds in one millisecond, or after the clock was set
// back, would otherwise share an id, and a removal would take both.
std::string unique_cloud_key_id(std::uint64_t millis, const std::vector<CloudKey>& keys);

}  // namespace murenta
