/*
 * Computes a sine tone for the start or stop of a dictation and plays it without holding up the
 * caller: play_feedback_sound starts a detached thread, which opens the default output, builds the
 * samples and plays them to the end.
 */
#include "audio/feedback_tone.h"

#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

namespace murenta {

float feedback_tone_frequency(bool start) { return start ? 880.0f : 440.0f; }

std::vector<float> feedback_tone_samples(bool start) {
    // Samples per cycle, kept fractional: 48000 / 880 is about 54.5, so the start tone runs
    // through about 61.6 cycles.
    const float period = static_cast<float>(kFeedbackToneRate) / feedback_tone_frequency(start);
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    std::vector<float> samples(kFeedbackToneSamples);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const float cycles = static_cast<float>(n) / period;
        samples[n] = kFeedbackToneAmplitude * std::sin(two_pi * cycles);
    }
    return samples;
}

void feedback_tone_thread(AudioDevices& devices, bool start) {
    auto output = devices.open_default_output();
    if (!output) return;
    const std::vector<float> tone = feedback_tone_samples(start);
    (void)(*output)->play_to_end(tone, kFeedbackToneRate);
}

void play_feedback_sound(std::shared_ptr<AudioDevices> devices, bool start) {
    if (!devices) return;
    try {
        // The lambda holds its own shared_ptr because the detached thread may outlast the
        // caller's.
        std::thread([devices = std::move(devices), start] { feedback_tone_thread(*devices, start); }).detach();
    } catch (const std::system_error&) {
        // No thread, no tone: the dictation does not depend on it.
    }
}

}  // namespace murenta
