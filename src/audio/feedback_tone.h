// The short tones that mark the start (880 Hz) and the stop (440 Hz) of a
// dictation: 70 ms at 48 kHz, amplitude 0.12, no fade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_device.h"

namespace murenta {

inline constexpr std::uint32_t kFeedbackToneRate = 48000;
inline constexpr std::size_t kFeedbackToneSamples = 3360;  // 70 ms
inline constexpr float kFeedbackToneAmplitude = 0.12f;

// Tone frequency: 880 Hz for the start, 440 Hz for the stop.
float feedback_tone_frequency(bool start);

// The tone's samples at 48 kHz, mono.
std::vector<float> feedback_tone_samples(bool start);

// Plays the tone on the default output and returns once it has been heard
// whole and the device is released. Any failure (no output device) is silent.
// Blocks for about 100 ms: meant for a thread of its own.
void feedback_tone_thread(AudioDevices& devices, bool start);

// Returns at once; the tone plays on a detached thread that keeps `devices`
// alive until it is done. A thread that cannot be created means no tone.
void play_feedback_sound(std::shared_ptr<AudioDevices> devices, bool start);

}  // namespace murenta
