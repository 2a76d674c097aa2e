/*
 * Pins down how sensitivity becomes a loudness threshold and how trimming uses such a threshold to
 * cut the quiet ends off a recording. Trimming judges frames by their rms and keeps one unbroken
 * stretch, from the first voiced frame to the last. Most cases use frames of 160 samples at a
 * constant level, whose rms is that level.
 */
#include "vad/vad.h"

#include <gtest/gtest.h>

#include <vector>

namespace murenta {
namespace {

TEST(VadThreshold, FromSensitivity) {
    struct Case {
        float sensitivity;
        float threshold;
    };
    // The values fall in a line from 0.04 to 0.002: 0.85 gives 0.04 - 0.85 * 0.038 = 0.0077.
    // Inputs outside 0 to 1 give the same result as the nearer end.
    const Case cases[] = {
        {0.0f, 0.04f},   {0.5f, 0.021f},         {0.85f, 0.0077f},
        {1.0f, 0.0020000003f}, {1.5f, 0.0020000003f}, {-0.2f, 0.04f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vad_threshold_from_sensitivity(c.sensitivity), c.threshold) << c.sensitivity;
    // The float result at full sensitivity lands just above 0.002f, so the table's last digits
    // matter.
    EXPECT_GT(vad_threshold_from_sensitivity(1.0f), 0.002f);
}

TEST(VadThreshold, HigherSensitivityLowerThreshold) {
    float previous = vad_threshold_from_sensitivity(0.0f);
    for (int i = 1; i <= 100; ++i) {
        const float t = vad_threshold_from_sensitivity(static_cast<float>(i) / 100.0f);
        EXPECT_LT(t, previous);
        EXPECT_GE(t, 0.002f);
        EXPECT_LE(t, 0.04f);
        previous = t;
    }
}

std::vector<float> frames_of(const std::vector<float>& levels, std::size_t frame_len) {
    std::vector<float> out;
    for (float level : levels) out.insert(out.end(), frame_len, level);
    return out;
}

TEST(TrimSilence, NothingVoicedGivesNothing) {
    EXPECT_TRUE(trim_silence({}, 0.01f, 160).empty());
    EXPECT_TRUE(trim_silence(std::vector<float>(1600, 0.001f), 0.01f, 160).empty());
}

TEST(TrimSilence, KeepsExactlyTheOnlyVoicedFrame) {
    std::vector<float> samples(1600, 0.0f);
    // The signs alternate, so the plain mean is 0 while the rms is 0.3. This is frame 4, counting
    // from 0.
    for (std::size_t i = 640; i < 800; ++i) samples[i] = (i % 2) ? 0.3f : -0.3f;
    const auto kept = trim_silence(samples, 0.0077f, 160);
    ASSERT_EQ(kept.size(), 160u);
    EXPECT_EQ(kept, std::vector<float>(samples.begin() + 640, samples.begin() + 800));
}

TEST(TrimSilence, KeepsUnvoicedFramesBetweenVoicedOnes) {
    const auto samples = frames_of({0.0f, 0.2f, 0.0f, 0.0f, 0.2f, 0.0f}, 160);
    const auto kept = trim_silence(samples, 0.01f, 160);
    // Frames 1 and 4 are voiced, so samples 160 to 799 stay, including the two silent frames
    // between them.
    EXPECT_EQ(kept, std::vector<float>(samples.begin() + 160, samples.begin() + 800));
}

TEST(TrimSilence, ShortVoicedLastFrameEndsAtTheLastSample) {
    std::vector<float> samples(160 * 3 + 50, 0.0f);
    for (std::size_t i = 480; i < samples.size(); ++i) samples[i] = 0.5f;
    const auto kept = trim_silence(samples, 0.01f, 160);
    EXPECT_EQ(kept.size(), 50u);
    // Its rms is over its own 50 samples, not over 160.
    std::vector<float> faint(160 + 10, 0.0f);
    // Over its 10 samples the rms is 0.02, above 0.015; spread over 160 it would be 0.005 and the
    // frame would be lost.
    for (std::size_t i = 160; i < faint.size(); ++i) faint[i] = 0.02f;
    EXPECT_EQ(trim_silence(faint, 0.015f, 160).size(), 10u);
}

TEST(TrimSilence, RmsEqualToTheThresholdIsVoiced) {
    // 0.5 and its square are exact in binary, so rounding does not disturb the comparison at
    // equality.
    const std::vector<float> samples(160, 0.5f);
    EXPECT_EQ(trim_silence(samples, 0.5f, 160).size(), 160u);
    EXPECT_TRUE(trim_silence(samples, 0.50001f, 160).empty());
}

}  // namespace
}  // namespace murenta
