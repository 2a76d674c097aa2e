/*
 * Checks encode_wav, which turns float samples into a 44-byte header and 16-bit little-endian
 * samples, one channel at 16,000 Hz. One test compares a short file byte for byte; the others read
 * single fields through small helpers. These build numbers from separate bytes, so the results do
 * not depend on the host's byte order.
 */
#include "stt/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace murenta {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The last byte is widened first: as a plain int, a value of 0x80 or more shifted by 24 would
    // reach the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t index) {
    return static_cast<std::int16_t>(u16_at(b, 44 + 2 * index));
}

TEST(EncodeWav, HeaderOfThreeSamplesByteForByte) {
    const std::vector<float> samples{0.0f, 1.0f, -1.0f};
    // Three samples are 6 data bytes, and the RIFF size is 36 + 6 = 42. The sample rate bytes 0x80
    // 0x3E are 16,000, and the byte rate is twice that. The last sample, 0x8001, is -32767.
    const std::vector<std::uint8_t> expected{
        'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
        0, 0, 0xFF, 0x7F, 0x01, 0x80};
    EXPECT_EQ(encode_wav(samples), expected);
}

TEST(EncodeWav, EmptyRecordingIsTheHeaderAlone) {
    const auto wav = encode_wav({});
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(u32_at(wav, 4), 36u);
    EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(EncodeWav, SampleConversionTable) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Input is clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
    // 16383. NaN becomes silence.
    const Case cases[] = {
        {0.5f, 16383},   {-0.5f, -16383},  {1.0f, 32767},   {-1.0f, -32767},
        {2.0f, 32767},   {-7.5f, -32767},  {0.0f, 0},       {-0.0f, 0},
        {1e-6f, 0},      {0.99999f, 32766},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    std::vector<float> samples;
    for (const auto& c : cases) samples.push_back(c.in);
    const auto wav = encode_wav(samples);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sample_at(wav, i), cases[i].out) << "input " << cases[i].in;
}

TEST(EncodeWav, SixtySecondsGiveTheDocumentedSize) {
    // Sixty seconds at 16,000 samples each.
    const std::vector<float> samples(960'000, 0.25f);
    const auto wav = encode_wav(samples);
    EXPECT_EQ(wav.size(), 1'920'044u);
    EXPECT_EQ(u32_at(wav, 4), 36u + 1'920'000u);
    EXPECT_EQ(u32_at(wav, 40), 1'920'000u);
}

}  // namespace
}  // namespace murenta
