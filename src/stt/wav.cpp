/*
 * Builds a whole WAV file in memory, a 44-byte header followed by 16-bit samples, by appending the
 * fields in file order; the input must already be 16 kHz mono, as nothing is resampled.
 */
#include "stt/wav.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace murenta {
namespace {

constexpr std::uint32_t kSampleRate = 16'000;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kFrameBytes = kChannels * kBitsPerSample / 8;

void put_text(std::vector<std::uint8_t>& out, std::string_view letters) { out.insert(out.end(), letters.begin(), letters.end()); }

// Low byte first on any host: 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
    // Clamping would let NaN through, and casting it to an integer is undefined.
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(clamped * 32767.0f);  // the cast truncates toward zero
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const float> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * kFrameBytes);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    put_text(out, "RIFF");
    // The 44 header bytes less the 8 of "RIFF" and this field; one second of sound gives 32,036.
    put_u32(out, 36 + data_bytes);
    put_text(out, "WAVE");
    put_text(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, kChannels);
    put_u32(out, kSampleRate);
    put_u32(out, kSampleRate * kFrameBytes);
    put_u16(out, kFrameBytes);
    put_u16(out, kBitsPerSample);
    put_text(out, "data");
    put_u32(out, data_bytes);
    for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(sample)));
    return out;
}

}  // namespace murenta
