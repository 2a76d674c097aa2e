// One interleaved sample of each device format as a 32-bit float in about
// -1 … 1. Inline: the capture chain calls these once per sample.
#pragma once

#include <cmath>
#include <cstdint>

namespace murenta {

inline float sample_to_f32(std::int8_t x) { return static_cast<float>(x) * 0x1p-7f; }
inline float sample_to_f32(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * 0x1p-7f; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float sample_to_f32(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f; }
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(std::uint32_t x) {
    // x − 2^31 as a signed value: flipping the top bit is that subtraction without overflow.
    return sample_to_f32(static_cast<std::int32_t>(x ^ 0x80000000u));
}
inline float sample_to_f32(std::int64_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-63); }
inline float sample_to_f32(std::uint64_t x) {
    return sample_to_f32(static_cast<std::int64_t>(x ^ 0x8000000000000000ull));
}
// A float stream could carry NaN or infinity (or, in 64 bits, a value beyond
// the 32-bit range); one such value would poison the gain envelope for the
// rest of the recording, so it counts as silence.
inline float sample_to_f32(float x) { return std::isfinite(x) ? x : 0.0f; }
inline float sample_to_f32(double x) {
    const float narrowed = static_cast<float>(x);  // beyond the float range this is infinite
    return std::isfinite(narrowed) ? narrowed : 0.0f;
}

}  // namespace murenta
