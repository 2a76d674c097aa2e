/*
 * Pins down the arithmetic of the capture path, first stage by stage and then joined in
 * CaptureChain. Interleaved samples are averaged to mono, amplified by a factor that follows a
 * smoothed peak, resampled to 16 kHz and appended to a capped recording, while 10 ms frames drive
 * the voice counters and paced level events go to the sink. Gain, resampler, framer and pacer
 * carry state between calls, so several tests feed one input in different splits and expect equal
 * results. Floats are mostly compared exactly, which ties the expected values to the order of the
 * operations.
 */
#include "audio/capture_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "support/recording_event_sink.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Starts at one step and not at 0, so that the zero a fresh resampler emits first can be told from
// the first input.
std::vector<float> ramp(std::size_t n, float step = 0.001f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * step;
    return v;
}

// Uses a fresh resampler and a single call, which makes the result the reference for the split
// runs. process appends to its output and does not clear it.
std::vector<float> resample_whole(std::uint32_t rate, const std::vector<float>& in) {
    LinearResampler r(rate);
    std::vector<float> out;
    r.process(in, out);
    return out;
}

// ---- downmix ----------------------------------------------------------------

TEST(Downmix, MonoPassesThrough) {
    std::vector<float> mono;
    // 16-bit samples are divided by 32768: 16384 gives 0.5 and the lowest value gives exactly -1.
    const std::vector<std::int16_t> in{16384, -32768};
    downmix<std::int16_t>(in, 1, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.5f, -1.0f}));
}

TEST(Downmix, StereoAveragesAndOddTailIsDividedByTheChannelCount) {
    std::vector<float> mono;
    // The pairs average to 0.5 and -0.25. The lone last 0.5 is still divided by 2 and gives 0.25,
    // as if the missing channel were silent.
    const std::vector<float> in{0.25f, 0.75f, -0.5f, 0.0f, 0.5f};
    downmix<float>(in, 2, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.5f, -0.25f, 0.25f}));
}

TEST(Downmix, ThreeChannelsWithShortGroup) {
    std::vector<float> mono;
    const std::vector<float> in{0.3f, 0.3f, 0.3f, 0.6f};
    downmix<float>(in, 3, mono);
    ASSERT_EQ(mono.size(), 2u);
    // The sum is written out in channel order because the comparison is exact and float addition
    // depends on the order.
    EXPECT_EQ(mono[0], (0.3f + 0.3f + 0.3f) / 3.0f);
    EXPECT_EQ(mono[1], 0.6f / 3.0f);
}

TEST(Downmix, EmptyBufferGivesNothing) {
    std::vector<float> mono;
    downmix<std::uint8_t>(std::span<const std::uint8_t>{}, 2, mono);
    EXPECT_TRUE(mono.empty());
}

// ---- automatic gain ---------------------------------------------------------

TEST(AutomaticGain, LoudChunkAtSteadyEnvelopePassesUnchangedAndUnclamped) {
    AutomaticGain gain;
    // The envelope stays at 0.9·0.5 + 0.1·0.5 = 0.5. The factor would be 0.45/0.5 = 0.9, but it is
    // held at 1 or more, so loud input is never turned down.
    gain.set_envelope(0.5f);
    std::vector<float> chunk{0.5f, -0.25f, 0.1f};
    const auto before = chunk;
    EXPECT_EQ(gain.apply(chunk, 1.0f), 0.5f);
    EXPECT_EQ(chunk, before);
    EXPECT_EQ(gain.envelope(), 0.5f);
}

TEST(AutomaticGain, UnityFactorLeavesOutOfRangeValuesAlone) {
    AutomaticGain gain;
    gain.set_envelope(1.0f);
    // With the factor at 1 the clamp is skipped as well, so 1.5 and -2.0 survive and the returned
    // level is 2.0. Code that uses the level cannot count on it being at most 1.
    std::vector<float> chunk{1.5f, -2.0f};
    EXPECT_EQ(gain.apply(chunk, 1.0f), 2.0f);
    EXPECT_EQ(chunk, (std::vector<float>{1.5f, -2.0f}));
}

TEST(AutomaticGain, Cases) {
    struct Case {
        const char* what;
        float envelope;
        float user_gain;
        std::vector<float> chunk;
    };
    // In the first case the peak is 0.01, so the envelope becomes 0.045 + 0.001 = 0.046 and the
    // factor 0.45/0.046 ≈ 9.8. In the second it is 1.8/0.047 ≈ 38, which the cap brings down to
    // 32. In the third it is 0.45/0.048 ≈ 9.4, so 0.2 and -0.3 clamp while 0.01 becomes about
    // 0.094.
    const Case cases[] = {
        {"quiet chunk brought up", 0.05f, 1.0f, {0.01f, -0.01f, 0.005f}},
        {"user gain raises the factor", 0.05f, 4.0f, {0.01f, -0.02f}},
        {"loud peak clamps", 0.02f, 1.0f, {0.2f, -0.3f, 0.01f}},
        {"factor capped at 32", 0.02f, 4.0f, {0.001f, -0.002f}},
        {"floor of the envelope", 0.02f, 1.0f, {0.0f}},
    };
    for (const Case& c : cases) {
        AutomaticGain gain;
        gain.set_envelope(c.envelope);
        std::vector<float> chunk = c.chunk;
        const float level = gain.apply(chunk, c.user_gain);

        float p = 0.0f;
        for (float x : c.chunk) p = std::max(p, std::fabs(x));
        // The reference takes the peak of the chunk before amplification and updates the envelope
        // first; the factor then uses the new envelope, not the old one. The floor of 0.02 also
        // keeps the division away from zero.
        const float e = std::max(0.9f * c.envelope + 0.1f * p, 0.02f);
        const float g = std::min(std::max(c.user_gain * 0.45f / e, 1.0f), 32.0f);
        EXPECT_EQ(gain.envelope(), e) << c.what;
        float want_level = 0.0f;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const float want = g > 1.0f ? std::min(std::max(c.chunk[i] * g, -1.0f), 1.0f) : c.chunk[i];
            EXPECT_EQ(chunk[i], want) << c.what << " at " << i;
            EXPECT_LE(std::fabs(chunk[i]), 1.0f) << c.what;
            want_level = std::max(want_level, std::fabs(want));
        }
        EXPECT_EQ(level, want_level) << c.what;
    }
}

TEST(AutomaticGain, FactorNeverAbove32) {
    AutomaticGain gain;
    gain.set_envelope(0.02f);
    // The envelope falls to its floor of 0.02, so the factor would be 4·0.45/0.02 = 90 without the
    // cap.
    std::vector<float> chunk{0.001f};
    gain.apply(chunk, 4.0f);
    EXPECT_EQ(chunk[0], 0.001f * 32.0f);
}

TEST(AutomaticGain, EmptyChunkDecaysTheEnvelopeToItsFloor) {
    AutomaticGain gain;
    std::vector<float> none;
    EXPECT_EQ(gain.apply(none, 1.0f), 0.0f);
    // A fresh gain starts with an envelope of 0.05, and an empty chunk counts as a peak of 0, so
    // one call leaves 0.045.
    EXPECT_EQ(gain.envelope(), 0.9f * 0.05f);
    // 0.05·0.9⁹ ≈ 0.0194 is already under the floor, so twenty more calls are ample to reach 0.02
    // and show that it holds there.
    for (int i = 0; i < 20; ++i) gain.apply(none, 1.0f);
    EXPECT_EQ(gain.envelope(), 0.02f);
}

// ---- resampler --------------------------------------------------------------

TEST(LinearResampler, At16kHzOutputIsInputDelayedByOne) {
    const std::vector<float> in{0.1f, 0.2f, 0.3f, 0.4f};
    // The resampler starts with 0 as its previous sample and reads from there at ratio 1. The last
    // input, 0.4, is held back until another sample arrives.
    EXPECT_EQ(resample_whole(16000, in), (std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f}));
}

TEST(LinearResampler, At48kHzKeepsEveryThirdFromX2) {
    const auto in = ramp(12);
    // Position 0 is the initial zero and position n is in[n - 1]. At ratio 3 the outputs sit at 0,
    // 3, 6 and 9; position 12 would need one more input.
    EXPECT_EQ(resample_whole(48000, in), (std::vector<float>{0.0f, in[2], in[5], in[8]}));
}

TEST(LinearResampler, At8kHzEachInputGivesLastAndMidpoint) {
    const std::vector<float> in{0.5f, 1.0f, -1.0f};
    // The ratio is 0.5, so the positions run 0, 0.5, 1 and on to 2.5. The last output is halfway
    // between 1.0 and -1.0, which is 0.
    const std::vector<float> want{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.0f};
    EXPECT_EQ(resample_whole(8000, in), want);
}

TEST(LinearResampler, At44100HzOneSecondGivesOneSecond) {
    LinearResampler r(44100);
    EXPECT_DOUBLE_EQ(r.ratio(), 2.75625);
    const auto out = resample_whole(44100, std::vector<float>(44100, 0.5f));
    // 44100/2.75625 is 16000; the tolerance of one allows for where the last position falls
    // against the end of the input.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
    EXPECT_EQ(out[0], 0.0f);
    // Second output sits 2.75625 inputs in: between x1 and x2 of a constant.
    EXPECT_EQ(out[1], 0.5f);
}

TEST(LinearResampler, SameOutputHoweverTheInputIsSplit) {
    // The fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> input(4801);
    for (float& x : input) x = value(random);
    for (std::uint32_t rate : {16000u, 48000u, 44100u, 8000u, 22050u}) {
        const auto whole = resample_whole(rate, input);
        // Apart from 1, none of these sizes divides 4801, so the last piece is shorter than the
        // others, and the read position has to carry over from call to call.
        for (std::size_t split : {std::size_t{1}, std::size_t{7}, std::size_t{441}, std::size_t{1000}}) {
            LinearResampler r(rate);
            std::vector<float> out;
            std::vector<float> empty;
            for (std::size_t at = 0; at < input.size(); at += split) {
                const std::size_t n = std::min(split, input.size() - at);
                r.process(std::span<const float>(input).subspan(at, n), out);
                // An empty call between the pieces must neither emit a sample nor move the read
                // position.
                r.process(empty, out);
            }
            EXPECT_EQ(out, whole) << "rate " << rate << " split " << split;
        }
        LinearResampler r(rate);
        // max_output has to be an upper bound for one call with this many inputs, at each of the
        // rates.
        EXPECT_LE(resample_whole(rate, input).size(), r.max_output(input.size())) << rate;
    }
}

// ---- live voice activity ------------------------------------------------------

struct VadRun {
    // Frames of 480 samples stand for 10 ms each, so a frame count times ten is the time in the
    // counters. The threshold of 0.01 separates the voiced from the silent values used below.
    LiveVadState vad = LiveVadState::fresh(0.01f);
    VadFramer framer{480};

    void frames(std::size_t count, float value) {
        // A constant signal gives each frame the same level, so the count and the value alone
        // decide what the counters do.
        const std::vector<float> samples(count * 480, value);
        framer.feed(samples, vad);
    }
};

TEST(LiveVad, SilenceBeforeSpeechNeverStopsUntilTheLengthLimit) {
    VadRun run;
    // 5999 frames are 59,990 ms, one frame short of the 60,000 ms limit. Silence is not counted
    // before speech has begun, so only the length can stop this run, and it sets both flags.
    run.frames(5999, 0.0f);
    EXPECT_FALSE(run.vad.stop_flag->load());
    EXPECT_EQ(run.vad.elapsed_ms, 59990u);
    EXPECT_EQ(run.vad.silence_ms, 0u);
    EXPECT_FALSE(run.vad.limit_flag->load());
    run.frames(1, 0.0f);
    EXPECT_TRUE(run.vad.stop_flag->load());
    EXPECT_TRUE(run.vad.limit_flag->load());
    EXPECT_EQ(run.vad.elapsed_ms, 60000u);
}

TEST(LiveVad, TwoSecondsOfSilenceAfterSpeechStop) {
    VadRun run;
    run.frames(30, 0.0f);
    run.frames(50, 0.2f);
    EXPECT_TRUE(run.vad.speech_started);
    EXPECT_EQ(run.vad.speech_ms, 500u);
    // 199 frames below the threshold make 1,990 ms of silence; the next one reaches 2,000 ms and
    // stops. The 300 ms of silence before the speech are not part of it.
    run.frames(199, 0.001f);
    EXPECT_FALSE(run.vad.stop_flag->load());
    EXPECT_EQ(run.vad.silence_ms, 1990u);
    run.frames(1, 0.0f);
    EXPECT_TRUE(run.vad.stop_flag->load());
    EXPECT_FALSE(run.vad.limit_flag->load());
    // The stop also clears speech_started, while silence_ms keeps its 2,000 until the next voiced
    // frame sets it to 0.
    EXPECT_FALSE(run.vad.speech_started);
    EXPECT_EQ(run.vad.silence_ms, 2000u);

    // Speech after the stop starts again, but the flag stays set.
    run.frames(1, 0.5f);
    EXPECT_TRUE(run.vad.speech_started);
    EXPECT_EQ(run.vad.silence_ms, 0u);
    EXPECT_TRUE(run.vad.stop_flag->load());
    EXPECT_EQ(run.vad.speech_ms, 510u);
    EXPECT_TRUE(run.vad.had_speech());
}

TEST(LiveVad, ShortPausesResetTheSilence) {
    VadRun run;
    // The pauses add up to 7,500 ms, but none is longer than 1,500 ms, and the next voiced frame
    // resets the count. speech_ms is never reset and grows to 5·100 ms.
    for (int i = 0; i < 5; ++i) {
        run.frames(10, 0.3f);
        run.frames(150, 0.0f);
    }
    EXPECT_FALSE(run.vad.stop_flag->load());
    EXPECT_EQ(run.vad.speech_ms, 500u);
}

TEST(LiveVad, FrameAtTheThresholdIsVoiced) {
    LiveVadState vad = LiveVadState::fresh(0.5f);
    vad_on_frame(vad, 0.5f);
    EXPECT_EQ(vad.speech_ms, 10u);
    // nextafter gives the largest float below 0.5, so the two calls pin the comparison as "at or
    // above". The second frame counts as silence because the first one started speech.
    vad_on_frame(vad, std::nextafter(0.5f, 0.0f));
    EXPECT_EQ(vad.speech_ms, 10u);
    EXPECT_EQ(vad.silence_ms, 10u);
}

TEST(LiveVad, UnderMinimumSpeechIsNoSpeech) {
    VadRun run;
    // 29 frames are 290 ms; the thirtieth makes 300 ms, the least that counts as speech.
    run.frames(29, 0.3f);
    EXPECT_FALSE(run.vad.had_speech());
    run.frames(1, 0.3f);
    EXPECT_TRUE(run.vad.had_speech());
}

TEST(VadFramer, PartialFramesWaitAndSplittingChangesNothing) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-0.05f, 0.05f);
    // 37 full frames of 441 samples give 370 ms, and the 100 samples left over stay pending
    // without being counted.
    std::vector<float> input(441 * 37 + 100);
    for (float& x : input) x = value(random);

    LiveVadState whole = LiveVadState::fresh(0.03f);
    VadFramer framer_whole(441);
    framer_whole.feed(input, whole);
    EXPECT_EQ(whole.elapsed_ms, 370u);
    EXPECT_EQ(framer_whole.pending(), 100u);

    LiveVadState split = LiveVadState::fresh(0.03f);
    VadFramer framer_split(441);
    // Pieces of 100 do not divide 441, so frames straddle calls and the framer has to keep its
    // partial sum.
    for (std::size_t at = 0; at < input.size(); at += 100)
        framer_split.feed(std::span<const float>(input).subspan(at, std::min<std::size_t>(100, input.size() - at)), split);
    EXPECT_EQ(split.elapsed_ms, whole.elapsed_ms);
    EXPECT_EQ(split.speech_ms, whole.speech_ms);
    EXPECT_EQ(split.silence_ms, whole.silence_ms);
}

// ---- cap, pacing ----------------------------------------------------------------

TEST(AppendCapped, AppendsWholeOutputBelowTheCapAndNothingFromIt) {
    // The cap is tested before appending and the output is never cut. One sample below it, all 100
    // go in and the size ends 99 above the cap, so readers must not take the cap as a strict
    // maximum.
    std::vector<float> recording(kMaxRecordingSamples - 1, 0.0f);
    const std::vector<float> out(100, 0.5f);
    EXPECT_TRUE(append_capped(recording, out));
    EXPECT_EQ(recording.size(), kMaxRecordingSamples + 99);
    EXPECT_FALSE(append_capped(recording, out));
    EXPECT_EQ(recording.size(), kMaxRecordingSamples + 99);

    std::vector<float> exactly(kMaxRecordingSamples, 0.0f);
    EXPECT_FALSE(append_capped(exactly, out));
    EXPECT_EQ(exactly.size(), kMaxRecordingSamples);
}

TEST(LevelPacer, FirstCallSendsThenAtMostEvery50WholeMilliseconds) {
    const TimePoint t0{std::chrono::seconds(100)};
    LevelPacer pacer(t0);
    struct Step {
        std::chrono::microseconds at;
        bool sends;
    };
    // Time counts from the last send and is cut to whole milliseconds, so 49,999 µs are 49 ms and
    // too early. After the send at 50 ms, 99 ms is only 49 ms later. The first step sends although
    // no time has passed since construction, and the second call at 100 ms does not, because the
    // first one there has just sent.
    const Step steps[] = {{0us, true},      {10ms, false},   {49999us, false}, {50ms, true},
                          {99ms, false},    {100ms, true},   {100ms, false},   {150ms, true},
                          {199999us, false}, {1s, true}};
    for (const Step& s : steps) EXPECT_EQ(pacer.due(t0 + s.at), s.sends) << s.at.count() << " us";
}

TEST(AudioLevelJson, ShortestFloatText) {
    EXPECT_EQ(audio_level_json(0.5f), "{\"level\":0.5}");
    EXPECT_EQ(audio_level_json(0.0f), "{\"level\":0.0}");
    // As a double, 0.85f would print with a long tail of digits; the shortest text has to be found
    // for the float itself. A zero keeps its ".0".
    EXPECT_EQ(audio_level_json(0.85f), "{\"level\":0.85}");
}

// ---- the chain as one ------------------------------------------------------------

class ChainTest : public ::testing::Test {
protected:
    // Puts a new CaptureShared in place on each call, so shared belongs to the chain made last and
    // its counters start afresh. The chain refers to the fixture's sink and clock and must not
    // outlive the fixture.
    std::unique_ptr<CaptureChain> make(std::uint32_t rate, std::uint16_t channels, bool meter_only = false,
                                       float gain = 1.0f, float threshold = 0.01f) {
        shared = std::make_shared<CaptureShared>();
        shared->vad = LiveVadState::fresh(threshold);
        return std::make_unique<CaptureChain>(shared, events, CaptureSetup{rate, channels, gain, meter_only},
                                              [this] { return now; });
    }

    std::shared_ptr<CaptureShared> shared;
    testing::RecordingEventSink events;
    // Stands still unless a test moves it, so the pacing of events does not depend on how fast the
    // test runs.
    TimePoint now{std::chrono::seconds(5)};
};

TEST_F(ChainTest, FrameLengthAndRatioFollowTheRate) {
    EXPECT_EQ(make(44100, 1)->frame_len(), 441u);
    EXPECT_DOUBLE_EQ(make(44100, 1)->ratio(), 2.75625);
    EXPECT_EQ(make(48000, 2)->frame_len(), 480u);
    EXPECT_DOUBLE_EQ(make(48000, 2)->ratio(), 3.0);
    // A hundredth of 22050 is 220.5, and the half sample is dropped.
    EXPECT_EQ(make(22050, 1)->frame_len(), 220u);
}

TEST_F(ChainTest, StereoFloatAt48kHzBecomes16kHzMono) {
    auto chain = make(48000, 2);
    std::vector<float> buffer;
    for (int i = 0; i < 12; ++i) {
        buffer.push_back(0.5f);
        buffer.push_back(0.3f);
    }
    chain->process<float>(buffer);
    // Mono 0.4; envelope 0.9·0.05 + 0.1·0.4 = 0.085, factor 0.45/0.085 ≈ 5.3:
    // every value clamps at 1. Twelve inputs at ratio 3 give 0, x2, x5, x8.
    ASSERT_EQ(shared->samples.size(), 4u);
    EXPECT_EQ(shared->samples[0], 0.0f);
    EXPECT_EQ(shared->samples[1], 1.0f);
    EXPECT_EQ(shared->peak.load(), 1.0f);
}

TEST_F(ChainTest, SameRecordingHoweverBuffersAreSplit) {
    // A user gain of 0 keeps the factor at 1, so only the carried state (the
    // resampler and the partial VAD frame) can tell the splits apart.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> value(-20000, 20000);
    // The 37 extra stereo frames keep the input from ending on a full VAD frame at any of the four
    // rates; at 48 kHz exactly 37 mono samples are left over.
    std::vector<std::int16_t> input(4800 * 2 * 3 + 2 * 37);
    for (auto& x : input) x = static_cast<std::int16_t>(value(random));

    for (std::uint32_t rate : {48000u, 44100u, 16000u, 8000u}) {
        // The chain is a temporary and is gone after this line; its results live on in shared.
        // They are copied next, because the following make replaces shared.
        make(rate, 2, false, 0.0f)->process<std::int16_t>(input);
        const auto one_call = shared->samples;
        const auto one_vad = shared->vad;
        ASSERT_FALSE(one_call.empty());

        for (std::size_t frames : {std::size_t{1}, std::size_t{157}, std::size_t{480}}) {
            auto chain = make(rate, 2, false, 0.0f);
            const std::span<const std::int16_t> all(input);
            // Steps are doubled to keep left and right samples in the same call. A buffer cut
            // inside a pair would be averaged as a short group and change the result.
            for (std::size_t at = 0; at < all.size(); at += 2 * frames)
                chain->process<std::int16_t>(all.subspan(at, std::min(2 * frames, all.size() - at)));
            EXPECT_EQ(shared->samples, one_call) << rate << " Hz, " << frames << " frames a call";
            EXPECT_EQ(shared->vad.elapsed_ms, one_vad.elapsed_ms);
            EXPECT_EQ(shared->vad.speech_ms, one_vad.speech_ms);
        }
    }
}

TEST_F(ChainTest, EmptyBufferDecaysLevelToZeroKeepsPeakAndMaySend) {
    auto chain = make(16000, 1);
    // 160 samples at 16 kHz are one 10 ms frame, which is why elapsed_ms must still be 10 after
    // the empty call.
    std::vector<float> loud(160, 0.5f);
    chain->process<float>(loud);
    const float peak = shared->peak.load();
    EXPECT_GT(peak, 0.0f);
    // Moves past the 50 ms pause since the first event, so the empty buffer may send its level of
    // 0.
    now += 60ms;
    chain->process<float>(std::span<const float>{});
    EXPECT_EQ(shared->peak.load(), peak);
    EXPECT_EQ(shared->vad.elapsed_ms, 10u);
    EXPECT_EQ(shared->samples.size(), 160u);
    const auto sent = events.events_named("audio-level");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload, "{\"level\":0.0}");
}

TEST_F(ChainTest, EventsArePacedByTheInjectedClock) {
    auto chain = make(16000, 1);
    std::vector<float> buffer(16, 0.25f);
    for (int ms = 0; ms < 200; ms += 10) {
        chain->process<float>(buffer);
        now += 10ms;
    }
    // Calls at 0, 10, … 190 ms: sends at 0, 50, 100, 150.
    EXPECT_EQ(events.events_named("audio-level").size(), 4u);
    // Counting all events as well shows that the chain sends nothing besides the levels.
    EXPECT_EQ(events.events().size(), 4u);
}

TEST_F(ChainTest, CallbackCountIsRefreshedEvery50Calls) {
    auto chain = make(16000, 1);
    std::vector<float> buffer(1, 0.0f);
    // The shared count is written on calls 1, 51, 101 and holds the calls made before that one, so
    // it can trail the true number by up to 50.
    const std::pair<int, std::uint32_t> checks[] = {{1, 0}, {50, 0}, {51, 50}, {100, 50}, {101, 100}};
    int calls = 0;
    for (auto [after, want] : checks) {
        while (calls < after) {
            chain->process<float>(buffer);
            ++calls;
        }
        EXPECT_EQ(shared->callback_count.load(), want) << "after " << after;
    }
}

TEST_F(ChainTest, MeterOnlyRecordsNothingButMeters) {
    auto chain = make(16000, 1, /*meter_only=*/true);
    // 1600 samples at 16 kHz are ten frames, hence 100 ms of speech below.
    std::vector<float> buffer(1600, 0.3f);
    chain->process<float>(buffer);
    EXPECT_TRUE(shared->samples.empty());
    EXPECT_GT(shared->peak.load(), 0.0f);
    EXPECT_EQ(shared->vad.speech_ms, 100u);
    EXPECT_EQ(events.events_named("audio-level").size(), 1u);
}

TEST_F(ChainTest, AtTheCapOutputIsDroppedWhileMeteringGoesOn) {
    auto chain = make(16000, 1);
    // Fills the recording directly to the cap. The refused append must not end the call early,
    // since meter, voice counters and event are still expected.
    shared->samples.assign(kMaxRecordingSamples, 0.0f);
    std::vector<float> buffer(1600, 0.3f);
    chain->process<float>(buffer);
    EXPECT_EQ(shared->samples.size(), kMaxRecordingSamples);
    EXPECT_EQ(shared->vad.speech_ms, 100u);
    EXPECT_GT(shared->peak.load(), 0.0f);
    EXPECT_EQ(events.events_named("audio-level").size(), 1u);
}

TEST_F(ChainTest, OneBufferBelowTheCapIsAppendedWhole) {
    auto chain = make(16000, 1);
    shared->samples.assign(kMaxRecordingSamples - 1, 0.0f);
    std::vector<float> buffer(1600, 0.3f);
    chain->process<float>(buffer);
    // At 16 kHz one input gives one output, so the whole buffer lands in the recording and carries
    // it past the cap.
    EXPECT_EQ(shared->samples.size(), kMaxRecordingSamples - 1 + 1600);
}

TEST_F(ChainTest, PeakNeverDecreases) {
    auto chain = make(16000, 1);
    // The loud chunk clamps to 1.0. The factor is at most 32, so the quiet one cannot rise above
    // 0.032 and only a running maximum keeps the peak.
    std::vector<float> loud(160, 0.9f), quiet(160, 0.001f);
    chain->process<float>(loud);
    const float peak = shared->peak.load();
    for (int i = 0; i < 5; ++i) chain->process<float>(quiet);
    EXPECT_EQ(shared->peak.load(), peak);
}

TEST_F(ChainTest, RawBuffersOfEveryFormatReachTheChain) {
    const std::vector<std::pair<SampleFormat, std::size_t>> formats{
        {SampleFormat::I8, 1},  {SampleFormat::I16, 2}, {SampleFormat::I32, 4}, {SampleFormat::I64, 8},
        {SampleFormat::U8, 1},  {SampleFormat::U16, 2}, {SampleFormat::U32, 4}, {SampleFormat::U64, 8},
        {SampleFormat::F32, 4}, {SampleFormat::F64, 8}};
    for (auto [format, bytes] : formats) {
        EXPECT_EQ(sample_format_bytes(format), bytes);
        auto chain = make(16000, 1);
        // All-zero bytes: 0 for signed and float formats, −1 for unsigned ones.
        std::vector<std::uint64_t> storage(160, 0);
        auto callback = make_capture_callback(std::shared_ptr<CaptureChain>(std::move(chain)), format);
        callback(storage.data(), 160);
        const bool is_unsigned = format == SampleFormat::U8 || format == SampleFormat::U16 ||
                                 format == SampleFormat::U32 || format == SampleFormat::U64;
        // The unsigned formats arrive as a constant -1, which the gain clamps at full scale, so
        // the peak is 1. Zeros stay 0 under any factor.
        EXPECT_EQ(shared->peak.load(), is_unsigned ? 1.0f : 0.0f) << sample_format_name(format);
        EXPECT_EQ(shared->samples.size(), 160u) << sample_format_name(format);
    }
}

}  // namespace
}  // namespace murenta
