// The WAV file that carries a recording to the cloud services.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace murenta {

// A 44-byte PCM header (mono, 16,000 Hz, 16 bits) and the samples. Each
// sample is clamped to [-1, 1] and scaled by 32767, truncated toward zero;
// NaN gives 0. Pure.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples);

}  // namespace murenta
