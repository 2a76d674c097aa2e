// The capture processing chain: what every buffer of an input stream goes
// through on the capture thread. Each step is a small piece that tests drive
// directly; CaptureChain strings them together for one recording.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/live_vad.h"
#include "audio/sample_convert.h"
#include "platform/audio_device.h"
#include "platform/event_sink.h"

namespace murenta {

inline constexpr std::uint32_t kRecordingRate = 16000;
// A call appends its output only while the recording holds fewer samples (60 s).
inline constexpr std::size_t kMaxRecordingSamples = 960000;
inline constexpr std::chrono::milliseconds kLevelEventSpacing{50};
inline constexpr std::uint32_t kCallbackCountRefresh = 50;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Appends one value per group of `channels` interleaved samples: the sum of
// the group's values divided by `channels`, also for a shorter last group.
template <typename Sample>
void downmix(std::span<const Sample> interleaved, std::uint16_t channels, std::vector<float>& mono) {
    const float divisor = static_cast<float>(channels);
    std::size_t i = 0;
    const std::size_t n = interleaved.size();
    if (channels == 1) {
        for (; i < n; ++i) mono.push_back(sample_to_f32(interleaved[i]));
        return;
    }
    while (i < n) {
        const std::size_t end = std::min<std::size_t>(n, i + channels);
        float sum = 0.0f;
        for (; i < end; ++i) sum += sample_to_f32(interleaved[i]);
        mono.push_back(sum / divisor);
    }
}

// Largest absolute value; 0 for an empty chunk.
float peak_abs(std::span<const float> chunk);

// Automatic gain: an envelope of the chunk peaks drives a factor that brings
// quiet input up towards 0.45, never below 1 or above 32.
class AutomaticGain {
public:
    // Updates the envelope with the chunk's peak, applies the factor in place
    // (clamping to −1 … 1 only when it is above 1) and returns the level: the
    // largest absolute value after the gain.
    float apply(std::span<float> chunk, float user_gain);

    float envelope() const { return envelope_; }
    void set_envelope(float envelope) { envelope_ = envelope; }

private:
    float envelope_ = 0.05f;
};

// Cuts mono samples into 10 ms frames of `frame_len` (rate / 100) and feeds
// each to the live voice activity. A partial frame waits for the next chunk;
// its running sum of squares is kept in the same order, so the result is the
// same however the input is split.
class VadFramer {
public:
    explicit VadFramer(std::size_t frame_len) : frame_len_(frame_len == 0 ? 1 : frame_len) {}

    void feed(std::span<const float> chunk, LiveVadState& vad);

    std::size_t frame_len() const { return frame_len_; }
    std::size_t pending() const { return pending_count_; }

private:
    std::size_t frame_len_;
    std::size_t pending_count_ = 0;
    float pending_sum_ = 0.0f;
};

// Linear resampler from the native rate to 16 kHz, carried from call to call:
// consecutive calls give one continuous stream whose first sample is 0.0.
class LinearResampler {
public:
    // A rate of 0 would never advance the read position; it is taken as 16 kHz.
    explicit LinearResampler(std::uint32_t native_rate)
        : ratio_(static_cast<double>(native_rate == 0 ? kRecordingRate : native_rate) /
                 static_cast<double>(kRecordingRate)) {}

    // Appends the output for `chunk` to `out`.
    void process(std::span<const float> chunk, std::vector<float>& out);

    // Upper bound on how many values process() appends for `input_count` inputs.
    std::size_t max_output(std::size_t input_count) const;

    double ratio() const { return ratio_; }
    double pos() const { return pos_; }
    float last() const { return last_; }

private:
    double ratio_;
    double pos_ = 0.0;
    float last_ = 0.0f;
};

// Appends `output` to `recording` when it holds fewer than
// kMaxRecordingSamples; returns whether it did.
bool append_capped(std::vector<float>& recording, std::span<const float> output);

// "audio-level" at most every 50 ms; the first call after construction with
// now() always sends (the last send is put one second in the past).
class LevelPacer {
public:
    explicit LevelPacer(std::chrono::steady_clock::time_point now)
        : last_emit_(now - std::chrono::seconds(1)) {}

    // True, and remembers `now`, when at least 50 whole ms have passed.
    bool due(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point last_emit_;
};

// {"level":0.5}
std::string audio_level_json(float level);

// The Recorder's objects that the chain of its current recording reaches.
struct CaptureShared {
    std::mutex samples_lock;
    std::vector<float> samples;  // 16 kHz mono of the current recording
    std::mutex vad_lock;
    LiveVadState vad;
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint32_t> callback_count{0};
};

struct CaptureSetup {
    std::uint32_t sample_rate = 0;  // at least 100
    std::uint16_t channels = 0;     // at least 1
    float gain = 1.0f;
    bool meter_only = false;
};

// One recording's chain. process() runs on the capture thread, one call at a
// time; it takes only the `vad` and `samples` locks of CaptureShared, each for
// its own step, never a lock of the Recorder's owner, and sends events through
// the non-blocking EventSink.
class CaptureChain {
public:
    CaptureChain(std::shared_ptr<CaptureShared> shared, EventSink& events, CaptureSetup setup, SteadyClock clock);

    template <typename Sample>
    void process(std::span<const Sample> interleaved);

    // The format's own instance of process() for a raw buffer.
    void process_raw(SampleFormat format, const void* interleaved, std::size_t sample_count);

    std::size_t frame_len() const { return framer_.frame_len(); }
    double ratio() const { return resampler_.ratio(); }

private:
    std::shared_ptr<CaptureShared> shared_;
    EventSink& events_;
    SteadyClock clock_;
    std::uint16_t channels_;
    float gain_setting_;
    bool meter_only_;

    std::uint32_t callbacks_seen_ = 0;
    AutomaticGain gain_;
    float level_ = 0.0f;
    VadFramer framer_;
    LinearResampler resampler_;
    LevelPacer pacer_;
    std::vector<float> mono_;       // scratch, reused across calls
    std::vector<float> resampled_;  // scratch, reused across calls
};

// The capture callback that hands each raw buffer of `format` to `chain`.
CaptureCallback make_capture_callback(std::shared_ptr<CaptureChain> chain, SampleFormat format);

}  // namespace murenta
