// The live voice-activity state of one recording: updated by the capture
// chain in 10 ms frames, polled (its stop flag) by the silence watcher, read
// by the dictation stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace murenta {

struct LiveVadState {
    // Set when the recording should end; stays set. Each recording gets a new one.
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Set, before stop_flag, when the length limit rather than silence asked first.
    std::shared_ptr<std::atomic<bool>> limit_flag = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t silence_limit_ms = 2000;
    std::uint64_t min_speech_ms = 300;
    std::uint64_t max_duration_ms = 60000;
    float threshold = 0.008f;  // RMS at or above which a frame is voiced
    std::uint64_t speech_ms = 0;
    std::uint64_t silence_ms = 0;  // since the last voiced frame, while speech_started
    std::uint64_t elapsed_ms = 0;
    bool speech_started = false;

    static LiveVadState fresh(float threshold) {
        LiveVadState state;
        state.threshold = threshold;
        return state;
    }

    bool had_speech() const { return speech_ms >= min_speech_ms; }
};

// One 10 ms frame with the given RMS (every frame counts as 10 ms, whatever
// the exact quotient of the rate by 100).
inline void vad_on_frame(LiveVadState& vad, float rms) {
    vad.elapsed_ms += 10;
    if (vad.elapsed_ms >= vad.max_duration_ms) {
        if (!vad.stop_flag->load()) vad.limit_flag->store(true);
        vad.stop_flag->store(true);
    }
    if (rms >= vad.threshold) {
        vad.speech_started = true;
        vad.silence_ms = 0;
        vad.speech_ms += 10;
    } else if (vad.speech_started) {
        vad.silence_ms += 10;
        if (vad.silence_ms >= vad.silence_limit_ms) {
            vad.speech_started = false;
            vad.stop_flag->store(true);
        }
    }
}

}  // namespace murenta
