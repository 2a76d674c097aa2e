// Voice activity outside the capture callback: the threshold from the user's
// sensitivity, and trimming a finished 16 kHz recording to its voiced stretch.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace murenta {

// RMS threshold (0.002 … 0.04) for a sensitivity in 0 … 1; out-of-range
// sensitivities act as the nearest bound. Higher sensitivity, lower threshold.
float vad_threshold_from_sensitivity(float sensitivity);

// The samples from the first to the last frame of `frame_len` samples whose
// RMS reaches `threshold` (the last frame may be shorter), nothing padded;
// empty when no frame is voiced. frame_len 0 is treated as 1.
std::vector<float> trim_silence(std::span<const float> samples, float threshold, std::size_t frame_len);

}  // namespace murenta
