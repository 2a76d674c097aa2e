/*
 * Checks the start and stop tones sample by sample, then that the player hands the same samples to
 * a fake output. The playback tests compare with feedback_tone_samples, so they rely on the first
 * test for the tone itself.
 */
#include "audio/feedback_tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/fake/fake_audio_device.h"
#include "support/patience.h"

namespace murenta {
namespace {

// Zero counts as not negative, so the tone's start at 0 adds no crossing.
int zero_crossings(const std::vector<float>& s) {
    int count = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        if ((s[i - 1] < 0.0f) != (s[i] < 0.0f)) ++count;
    return count;
}

TEST(FeedbackTone, SeventyMillisecondsOfSineAtTheirPitch) {
    struct Case {
        bool start;
        float period;
        int crossings;  // two a cycle: 880 Hz × 70 ms ≈ 61.6 cycles
    };
    for (const Case& c : {Case{true, 54.545456f, 123}, Case{false, 109.09091f, 61}}) {
        const auto tone = feedback_tone_samples(c.start);
        // 70 ms at 48 kHz are 3360 samples.
        ASSERT_EQ(tone.size(), 3360u);
        EXPECT_EQ(tone[0], 0.0f);
        EXPECT_EQ(48000.0f / feedback_tone_frequency(c.start), c.period);
        for (std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{3359}}) {
            // The grouping matters: the comparison is exact, and another order of the float
            // operations could round differently.
            const float want = 0.12f * std::sin((2.0f * std::numbers::pi_v<float>) * (static_cast<float>(n) / c.period));
            EXPECT_EQ(tone[n], want) << n;
        }
        float peak = 0.0f;
        for (float x : tone) peak = std::max(peak, std::fabs(x));
        EXPECT_NEAR(peak, 0.12f, 1e-4f);
        EXPECT_NEAR(zero_crossings(tone), c.crossings, 1);
    }
}

TEST(FeedbackTone, ThreadPlaysTheToneOnTheDefaultOutput) {
    FakeAudioDevices devices;
    feedback_tone_thread(devices, false);
    const auto played = devices.played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].sample_rate, 48000u);
    EXPECT_EQ(played[0].samples, feedback_tone_samples(false));
}

TEST(FeedbackTone, NoOutputDeviceStaysSilent) {
    FakeAudioDevices devices;
    devices.set_output_error("nenhum dispositivo de saída encontrado");
    // The device error has to end inside the call: nothing is thrown to the caller and nothing is
    // played.
    feedback_tone_thread(devices, true);
    EXPECT_TRUE(devices.played().empty());
}

TEST(FeedbackTone, PlayReturnsAtOnceAndTheDetachedThreadPlays) {
    auto devices = std::make_shared<FakeAudioDevices>();
    play_feedback_sound(devices, true);
    // A detached thread cannot be joined, so the test polls until the tone shows up, for ten
    // seconds at most.
    testing::eventually([&] { return !devices->played().empty(); }, std::chrono::seconds(10),
                        std::chrono::milliseconds(2));
    ASSERT_EQ(devices->played().size(), 1u);
    EXPECT_EQ(devices->played()[0].samples, feedback_tone_samples(true));
}

}  // namespace
}  // namespace murenta
