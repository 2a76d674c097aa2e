/*
 * Turns a sensitivity into an RMS threshold and cuts a recording to the span between its first and
 * last voiced frames. Quiet frames inside that span are kept.
 */
#include "vad/vad.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace murenta {

float vad_threshold_from_sensitivity(float sensitivity) {
    const float clamped = std::min(std::max(sensitivity, 0.0f), 1.0f);
    // Sensitivity 0.5 gives -0.019 + 0.04 = 0.021. The final clamp absorbs float rounding at the
    // ends.
    const float product = clamped * -0.038f;
    const float threshold = product + 0.04f;
    return std::min(std::max(threshold, 0.002f), 0.04f);
}

namespace {

float frame_rms(std::span<const float> frame) {
    float sum = 0.0f;
    for (float x : frame) sum += x * x;
    // The frame must not be empty; trim_silence only passes frames that begin before the end of
    // the samples.
    return std::sqrt(sum / static_cast<float>(frame.size()));
}

}  // namespace

std::vector<float> trim_silence(std::span<const float> samples, float threshold, std::size_t frame_len) {
    if (frame_len == 0) frame_len = 1;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t frame = 0; frame * frame_len < samples.size(); ++frame) {
        const std::size_t begin = frame * frame_len;
        const std::size_t length = std::min(frame_len, samples.size() - begin);
        if (frame_rms(samples.subspan(begin, length)) >= threshold) {
            if (!first) first = frame;
            last = frame;
        }
    }
    if (!first) return {};
    const std::size_t begin = *first * frame_len;
    // With 10 samples, frame_len 4 and last voiced frame 2, end is min(10, 12) = 10.
    const std::size_t end = std::min(samples.size(), (last + 1) * frame_len);
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                              samples.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace murenta
