/*
 * Checks the conversion of single samples from each integer width and both float types to 32-bit
 * floats. Integers scale so that the lowest value is -1 and the middle 0, while floats keep their
 * value unless they are not finite. Results are compared exactly, without a tolerance.
 */
#include "audio/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace murenta {
namespace {

template <typename T>
using lim = std::numeric_limits<T>;

TEST(SampleConvert, IntegerExtremesAndMiddle) {
    // The conversion runs while the table is built; the loop only compares and names the failing
    // row.
    struct Case {
        const char* what;
        float got;
        float want;
    };
    // Signed values are divided by half their range: 16384 / 32768 = 0.5. Unsigned ones behave as
    // if shifted by the middle first: (255 - 128) / 128 = 127/128. The braces fix the argument's
    // type, which picks the conversion.
    const Case cases[] = {
        {"I8 min", sample_to_f32(std::int8_t{-128}), -1.0f},
        {"I8 zero", sample_to_f32(std::int8_t{0}), 0.0f},
        {"I8 max", sample_to_f32(std::int8_t{127}), 127.0f / 128.0f},
        {"U8 min", sample_to_f32(std::uint8_t{0}), -1.0f},
        {"U8 middle", sample_to_f32(std::uint8_t{128}), 0.0f},
        {"U8 max", sample_to_f32(std::uint8_t{255}), 127.0f / 128.0f},
        {"I16 min", sample_to_f32(lim<std::int16_t>::min()), -1.0f},
        {"I16 max", sample_to_f32(lim<std::int16_t>::max()), 32767.0f / 32768.0f},
        {"I16 half", sample_to_f32(std::int16_t{16384}), 0.5f},
        {"U16 min", sample_to_f32(std::uint16_t{0}), -1.0f},
        {"U16 middle", sample_to_f32(std::uint16_t{32768}), 0.0f},
        {"U16 max", sample_to_f32(lim<std::uint16_t>::max()), 32767.0f / 32768.0f},
        {"I32 min", sample_to_f32(lim<std::int32_t>::min()), -1.0f},
        // 2^31 − 1 rounds to 2^31 as a float first, so the top is exactly 1.
        {"I32 max", sample_to_f32(lim<std::int32_t>::max()), 1.0f},
        {"I32 half", sample_to_f32(std::int32_t{1} << 30), 0.5f},
        {"U32 min", sample_to_f32(std::uint32_t{0}), -1.0f},
        {"U32 middle", sample_to_f32(std::uint32_t{0x80000000u}), 0.0f},
        {"U32 max", sample_to_f32(lim<std::uint32_t>::max()), 1.0f},
        {"I64 min", sample_to_f32(lim<std::int64_t>::min()), -1.0f},
        {"I64 max", sample_to_f32(lim<std::int64_t>::max()), 1.0f},
        {"I64 quarter", sample_to_f32(std::int64_t{1} << 61), 0.25f},
        {"U64 min", sample_to_f32(std::uint64_t{0}), -1.0f},
        {"U64 middle", sample_to_f32(std::uint64_t{1} << 63), 0.0f},
        {"U64 max", sample_to_f32(lim<std::uint64_t>::max()), 1.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Values beyond ±1 must survive. A double is only rounded to the nearest float.
TEST(SampleConvert, FloatsPassThroughUnclamped) {
    EXPECT_EQ(sample_to_f32(0.25f), 0.25f);
    EXPECT_EQ(sample_to_f32(-2.5f), -2.5f);
    EXPECT_EQ(sample_to_f32(0.1), 0.1f);
    EXPECT_EQ(sample_to_f32(-1.0), -1.0f);
}

TEST(SampleConvert, NonFiniteFloatsAreSilence) {
    EXPECT_EQ(sample_to_f32(lim<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(sample_to_f32(lim<float>::infinity()), 0.0f);
    EXPECT_EQ(sample_to_f32(-lim<double>::infinity()), 0.0f);
    // Finite as a double but too large for a float, so it counts as not finite and gives silence
    // instead of infinity.
    EXPECT_EQ(sample_to_f32(1e300), 0.0f);
}

}  // namespace
}  // namespace murenta
