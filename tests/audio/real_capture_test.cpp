// Real capture through PortAudio, ALSA's pulse plugin and a private
// PulseAudio server whose null sink is both the speaker and the microphone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

#include "audio/feedback_tone.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "platform/linux/portaudio_audio_device.h"
#include "support/patience.h"
#include "support/recording_event_sink.h"
#include "vad/silence_watcher.h"
#include "vad/vad.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseServer;

struct VoicedSpan {
    std::size_t begin = 0;  // first sample of the first voiced frame
    std::size_t end = 0;    // one past the last voiced frame
    bool any = false;
};

VoicedSpan voiced_span(const std::vector<float>& samples, float threshold, std::size_t frame = 160) {
    VoicedSpan span;
    for (std::size_t at = 0; at < samples.size(); at += frame) {
        const std::size_t n = std::min(frame, samples.size() - at);
        float sum = 0.0f;
        for (std::size_t i = at; i < at + n; ++i) sum += samples[i] * samples[i];
        if (std::sqrt(sum / static_cast<float>(n)) >= threshold) {
            if (!span.any) span.begin = at;
            span.any = true;
            span.end = at + n;
        }
    }
    return span;
}

// The samples of sound in a recording, counted in 2.5 ms frames at or above
// `threshold` (finer than a 10 ms frame, so that a tone cut in two by a
// silence is counted no longer than whole), and how many pieces they make.
struct SoundCount {
    std::size_t samples = 0;
    std::size_t pieces = 0;
};

SoundCount sound_count(const std::vector<float>& samples, float threshold, std::size_t frame = 40) {
    SoundCount count;
    bool in_sound = false;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        float sum = 0.0f;
        for (std::size_t i = at; i < at + frame; ++i) sum += samples[i] * samples[i];
        const bool sound = std::sqrt(sum / static_cast<float>(frame)) >= threshold;
        if (sound) count.samples += frame;
        if (sound && !in_sound) ++count.pieces;
        in_sound = sound;
    }
    return count;
}

double goertzel_power(const std::vector<float>& samples, double frequency, double rate) {
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

class RealCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<PrivatePulseServer>();
        devices = make_portaudio_audio_devices();
    }
    void TearDown() override {
        devices.reset();
        server.reset();
    }

    std::unique_ptr<PrivatePulseServer> server;
    std::shared_ptr<AudioDevices> devices;
    murenta::testing::RecordingEventSink events;
    const float threshold = vad_threshold_from_sensitivity(0.85f);
};

TEST_F(RealCaptureTest, ListsTheMonitorByNameAndADefaultInput) {
    auto listed = devices->list_input_devices();
    ASSERT_TRUE(listed) << listed.error();
    bool monitor = false;
    for (const auto& d : *listed) monitor = monitor || d.name == PrivatePulseServer::kMonitorDevice;
    EXPECT_TRUE(monitor);
    auto fallback = devices->default_input_device();
    ASSERT_TRUE(fallback.has_value());
    auto config = devices->default_input_config(*fallback);
    ASSERT_TRUE(config) << config.error();
    EXPECT_GE(config->sample_rate, 8000u);
    EXPECT_GE(config->channels, 1u);
    EXPECT_LE(config->channels, 2u);
}

TEST_F(RealCaptureTest, PortugueseSentenceIsRecordedDetectedStoppedAndTrimmed) {
    const auto raw = server->dir() / "frase.wav";
    const auto padded = server->dir() / "frase-16k.wav";
    ASSERT_EQ(server->run("espeak-ng -v pt-br -w '" + raw.string() +
                          "' 'Bom dia. Esta é uma frase de teste para o ditado.'"),
              0);
    // rate before pad, no dither: the padding stays digital silence.
    ASSERT_EQ(server->run("sox -D '" + raw.string() + "' '" + padded.string() + "' rate 16k pad 1 3"), 0);
    const auto wav = testing::read_wav_mono16(padded);
    ASSERT_EQ(wav.sample_rate, 16000u);
    const VoicedSpan spoken = voiced_span(wav.samples, threshold);
    ASSERT_TRUE(spoken.any);
    const double spoken_secs = static_cast<double>(spoken.end - spoken.begin) / 16000.0;
    ASSERT_GT(spoken_secs, 1.0);

    Recorder recorder(devices);
    const auto started_at = std::chrono::steady_clock::now();
    auto started = recorder.start(events, std::string(PrivatePulseServer::kMonitorDevice), false, 1.0f, threshold);
    ASSERT_TRUE(started) << started.error();
    const RecordingWatch watch = recorder.watch();
    std::atomic<std::size_t> samples_at_stop{0};
    std::atomic<bool> asked{false};
    std::thread watcher([&] {
        run_silence_watcher(
            watch,
            [&] {
                samples_at_stop.store(recorder.recorded_samples());
                asked.store(true);
            },
            5ms);
    });

    // The monitor of an idle null sink delivers its first block late; play
    // once capture runs, as a speaker would after the start tone.
    ASSERT_TRUE(testing::eventually([&] { return !events.events_named("audio-level").empty(); }, 10s, 5ms))
        << "no first buffer";
    const std::size_t before_playing = recorder.recorded_samples();
    const int played = server->run("paplay '" + padded.string() + "'");
    // The capture runs behind the playback (further on a loaded machine):
    // the stop waits until the whole file and the silence stop have come.
    EXPECT_TRUE(testing::eventually(
        [&] { return recorder.recorded_samples() >= before_playing + wav.samples.size() && asked.load(); }, 20s, 5ms))
        << recorder.recorded_samples() << " samples of " << before_playing + wav.samples.size();
    auto info = recorder.stop();
    const double wall_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    watcher.join();
    ASSERT_EQ(played, 0);
    ASSERT_TRUE(info) << info.error();

    // Count and duration: the whole file was heard, at 16 kHz.
    EXPECT_EQ(info->duration_secs, static_cast<float>(info->samples) / 16000.0f);
    EXPECT_GE(info->samples, before_playing + wav.samples.size());
    EXPECT_LE(info->duration_secs, wall_secs + 0.05);

    const LiveVadState vad = recorder.live_vad();
    EXPECT_TRUE(vad.had_speech()) << vad.speech_ms << " ms of speech";
    EXPECT_GT(vad.speech_ms, 700u);

    const auto recording = *recorder.last_recording();
    const VoicedSpan heard = voiced_span(recording, threshold);
    ASSERT_TRUE(heard.any);
    EXPECT_GE(heard.begin, before_playing + 15000u) << "the second of padding comes first";
    // Same speech length as in the file: the rate conversion is right.
    const double heard_secs = static_cast<double>(heard.end - heard.begin) / 16000.0;
    EXPECT_NEAR(heard_secs, spoken_secs, 0.3);

    // The silence stop: about 2 s after the speech ended.
    ASSERT_TRUE(asked.load()) << "no silence stop";
    const double after_speech = (static_cast<double>(samples_at_stop.load()) - static_cast<double>(heard.end)) / 16000.0;
    EXPECT_GE(after_speech, 1.9);
    EXPECT_LE(after_speech, 2.5);

    // Trimming keeps the speech and drops the padding.
    const auto trimmed = trim_silence(recording, threshold, 160);
    const double trimmed_secs = static_cast<double>(trimmed.size()) / 16000.0;
    EXPECT_GE(trimmed_secs, spoken_secs * 0.9);
    EXPECT_LE(trimmed_secs, spoken_secs + 0.4);
}

// A tone is judged by what was heard, not by the wall time between its
// edges: an underrun of the virtual card on a loaded machine puts a silence
// into the middle of the tone, but takes no sample from it and adds none.
TEST_F(RealCaptureTest, FeedbackTonesAreHeardWholeAtTheirPitch) {
    for (bool start : {true, false}) {
        SCOPED_TRACE(start ? "start tone" : "stop tone");
        Recorder recorder(devices);
        // The start tone through the monitor by name, the stop tone through
        // the default input.
        const auto name = start ? std::optional<std::string>(PrivatePulseServer::kMonitorDevice) : std::nullopt;
        auto started = recorder.start(events, name, false, 1.0f, threshold);
        ASSERT_TRUE(started) << started.error();
        // A tenth of a second of silence captured before the tone plays.
        ASSERT_TRUE(testing::eventually([&] { return recorder.recorded_samples() >= 1600; }, 10s, 5ms))
            << "no first buffer";
        const auto tone_from = std::chrono::steady_clock::now();
        feedback_tone_thread(*devices, start);
        const double tone_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tone_from).count();
        // It returns once the tone has been played out, not merely queued.
        EXPECT_GE(tone_ms, 70.0);
        // Captured to its end: half a second of silence heard after sound.
        EXPECT_TRUE(testing::eventually([&] {
            const LiveVadState vad = recorder.live_vad();
            return vad.speech_ms > 0 && vad.silence_ms >= 500;
        }, 10s, 5ms)) << "no tone followed by silence";
        ASSERT_TRUE(recorder.stop());
        const auto recording = *recorder.last_recording();

        const double at880 = goertzel_power(recording, 880.0, 16000.0);
        const double at440 = goertzel_power(recording, 440.0, 16000.0);
        if (start)
            EXPECT_GT(at880, 20.0 * at440) << "880 Hz: " << at880 << ", 440 Hz: " << at440;
        else
            EXPECT_GT(at440, 20.0 * at880) << "880 Hz: " << at880 << ", 440 Hz: " << at440;

        // 70 ms of sound, in one piece or, after an underrun, in several.
        const SoundCount tone = sound_count(recording, 0.01f);
        ASSERT_GT(tone.samples, 0u) << "tone not heard";
        const double secs = static_cast<double>(tone.samples) / 16000.0;
        EXPECT_GE(secs, 0.06) << "tone cut short: " << tone.samples << " samples of sound in " << tone.pieces
                              << " pieces, of " << recording.size();
        EXPECT_LE(secs, 0.09) << tone.samples << " samples of sound in " << tone.pieces << " pieces";
    }
}

}  // namespace
}  // namespace murenta
