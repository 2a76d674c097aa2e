// The program's one microphone capture: opens the default or a named input
// device in its own format and records 16 kHz mono with automatic gain,
// level metering and live voice activity. At most one recording at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_chain.h"
#include "audio/live_vad.h"
#include "core/result.h"
#include "platform/audio_device.h"
#include "platform/event_sink.h"
#include "vad/silence_watcher.h"

namespace murenta {

// What a stopped recording reports.
struct RecordingInfo {
    std::uint64_t samples = 0;    // 16 kHz samples
    float duration_secs = 0.0f;   // samples / 16000, in 32-bit float
};

// {"samples":16000,"durationSecs":1.0}
std::string recording_info_json(const RecordingInfo& info);

// Shared state behind the caller's mutex: start(), stop(), is_recording(),
// watch() and is_current() expect the caller to hold the Recorder lock (they
// run on the caller's thread). The other readers take the Recorder's own inner
// locks and may be called from any thread. The capture callback never takes
// the Recorder lock.
class Recorder {
public:
    // Idle. `clock` paces "audio-level" (steady_clock when empty).
    explicit Recorder(std::shared_ptr<AudioDevices> devices, SteadyClock clock = {});
    // Closes a running stream, so no capture callback outlives the Recorder.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the default input device (no name) or the first listed device
    // whose name equals `device_name` byte for byte, and starts capturing.
    // "audio-level" goes to `events`, which must outlive the recording (until
    // stop() or destruction). `meter_only`: levels and voice activity only,
    // nothing recorded. `gain` is micGain; `threshold` comes from
    // vad_threshold_from_sensitivity. Blocks while the device opens.
    // When the system's default device (named or not) fails because nothing
    // stands behind it (a sound server without a source), the failure is
    // "nenhum dispositivo de entrada encontrado"; others keep the layer's text.
    Result<void> start(EventSink& events, const std::optional<std::string>& device_name, bool meter_only,
                       float gain, float threshold);

    // Closes the stream (waits for the capture thread), keeps the samples as
    // the last recording and reports their count and duration.
    Result<RecordingInfo> stop();

    // A recording runs exactly while the Recorder holds a stream.
    bool is_recording() const { return stream_ != nullptr; }

    // The current (or last) recording's own flags, for the silence watcher.
    RecordingWatch watch() const;
    // True when `watch` belongs to the recording that runs now.
    bool is_current(const RecordingWatch& watch) const;

    // Any thread.
    LiveVadState live_vad() const;                   // a copy
    bool had_speech() const;                         // speech_ms >= min_speech_ms
    std::optional<std::vector<float>> last_recording() const;  // a copy
    std::size_t recorded_samples() const;            // of the current recording so far
    float peak() const;
    std::uint32_t callback_count() const;

private:
    std::shared_ptr<AudioDevices> devices_;
    SteadyClock clock_;
    std::unique_ptr<InputStream> stream_;
    std::shared_ptr<CaptureShared> shared_;
    mutable std::mutex last_recording_lock_;
    std::optional<std::vector<float>> last_recording_;
    // New for every recording, so a watcher of an earlier one never sees a
    // later one as its own.
    std::shared_ptr<std::atomic<bool>> recording_;
};

}  // namespace murenta
