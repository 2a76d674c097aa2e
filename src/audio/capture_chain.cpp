/*
 * Turns each raw buffer of an input stream into recorded samples, a level and voice activity. The
 * stream's callback views the data as samples of its format and calls process(), which mixes to
 * mono, applies the gain, then updates the peak, the voice frames and the resampled recording, so
 * all later steps see the amplified signal. Envelope, partial frame, read position and pacer carry
 * over between buffers, which must therefore come in order. Results leave through CaptureShared
 * and the audio-level events.
 */
#include "audio/capture_chain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json_text.h"

namespace murenta {

float peak_abs(std::span<const float> chunk) {
    float peak = 0.0f;
    // A comparison with NaN is false and std::max then keeps its first argument, so a NaN sample
    // leaves the peak unchanged.
    for (float x : chunk) peak = std::max(peak, std::fabs(x));
    return peak;
}

float AutomaticGain::apply(std::span<float> chunk, float user_gain) {
    const float peak = peak_abs(chunk);
    const float decayed = 0.9f * envelope_;
    const float attack = 0.1f * peak;
    // From an envelope of 0.05, a chunk peaking at 0.5 gives 0.045 + 0.05 = 0.095, and at user
    // gain 1 a factor of about 4.7. The floor of 0.02 bounds the division in silence: 0.45 / 0.02
    // = 22.5, so the limit of 32 is reached only with a user gain above about 1.42.
    envelope_ = std::max(decayed + attack, 0.02f);
    const float factor = std::min(std::max(user_gain * 0.45f / envelope_, 1.0f), 32.0f);
    // Written as a negation so that a NaN factor also leaves the chunk untouched.
    if (!(factor > 1.0f)) return peak;
    float level = 0.0f;
    for (float& x : chunk) {
        x = std::min(std::max(x * factor, -1.0f), 1.0f);
        level = std::max(level, std::fabs(x));
    }
    return level;
}

void VadFramer::feed(std::span<const float> chunk, LiveVadState& vad) {
    const float frame_size = static_cast<float>(frame_len_);
    for (float x : chunk) {
        pending_sum_ += x * x;
        // The sum and count outlive the call: with frames of 480, a chunk of 500 closes one frame
        // and leaves 20 samples pending.
        if (++pending_count_ == frame_len_) {
            vad_on_frame(vad, std::sqrt(pending_sum_ / frame_size));
            pending_sum_ = 0.0f;
            pending_count_ = 0;
        }
    }
}

void LinearResampler::process(std::span<const float> chunk, std::vector<float>& out) {
    for (float c : chunk) {
        // pos_ is where the next output lies between last_ (0) and c (1). At 48 kHz the ratio is
        // 3: an output at 0 moves it to 3, and three inputs bring it back to 0, so one value comes
        // out per three. At 8 kHz the ratio is 0.5 and each input yields two.
        while (pos_ < 1.0) {
            out.push_back(last_ + (c - last_) * static_cast<float>(pos_));
            pos_ += ratio_;
        }
        pos_ -= 1.0;
        last_ = c;
    }
}

std::size_t LinearResampler::max_output(std::size_t input_count) const {
    if (ratio_ <= 0.0) return input_count;
    // The extra 2 covers rounding and the position carried over: 480 inputs at ratio 3 give 162.
    return static_cast<std::size_t>(std::ceil(static_cast<double>(input_count) / ratio_)) + 2;
}

bool append_capped(std::vector<float>& recording, std::span<const float> output) {
    // The limit is tested before the append and the output is never cut, so 959999 samples plus
    // 160 end at 960159.
    if (recording.size() >= kMaxRecordingSamples) return false;
    recording.insert(recording.end(), output.begin(), output.end());
    return true;
}

bool LevelPacer::due(std::chrono::steady_clock::time_point now) {
    // The cast drops fractions, so 49.9 ms counts as 49 and is not yet due.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emit_);
    if (since < kLevelEventSpacing) return false;
    last_emit_ = now;
    return true;
}

std::string audio_level_json(float level) {
    std::string out = "{\"level\":";
    out += number_text_f32(level);
    out += '}';
    return out;
}

namespace {

SteadyClock or_steady(SteadyClock clock) {
    if (clock) return clock;
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

// Members are initialised in the order of their declaration, so clock_ must stay declared before
// pacer_, which calls it here. events is kept by reference and must outlive the chain.
CaptureChain::CaptureChain(std::shared_ptr<CaptureShared> shared, EventSink& events, CaptureSetup setup,
                           SteadyClock clock)
    : shared_(std::move(shared)),
      events_(events),
      clock_(or_steady(std::move(clock))),
      channels_(setup.channels == 0 ? std::uint16_t{1} : setup.channels),
      gain_setting_(setup.gain),
      meter_only_(setup.meter_only),
      framer_(setup.sample_rate / 100),
      resampler_(setup.sample_rate),
      pacer_(clock_()) {}

template <typename Sample>
void CaptureChain::process(std::span<const Sample> interleaved) {
    const std::uint32_t seen = callbacks_seen_++;
    // The shared count is refreshed on every 50th call only: after 120 calls it reads 100.
    if (seen % kCallbackCountRefresh == 0) shared_->callback_count.store(seen);

    mono_.clear();
    downmix(interleaved, channels_, mono_);

    level_ = gain_.apply(mono_, gain_setting_);

    float peak = shared_->peak.load();
    // A failed exchange reloads peak, so the loop ends once the stored value is at least level_
    // and never lowers it.
    while (level_ > peak && !shared_->peak.compare_exchange_weak(peak, level_)) {
    }

    {
        std::lock_guard guard(shared_->vad_lock);
        framer_.feed(mono_, shared_->vad);
    }

    resampled_.clear();
    const std::size_t needed = resampler_.max_output(mono_.size());
    // Reserving the upper bound first keeps process() from reallocating midway; clear() keeps the
    // capacity, so later buffers of the same size allocate nothing here.
    if (resampled_.capacity() < needed) resampled_.reserve(needed);
    resampler_.process(mono_, resampled_);

    if (!meter_only_) {
        std::lock_guard guard(shared_->samples_lock);
        // Once the recording is full its samples are dropped, while level, peak and voice activity
        // go on.
        append_capped(shared_->samples, resampled_);
    }

    if (pacer_.due(clock_())) events_.emit("audio-level", audio_level_json(level_));
}

// The template's body is in this source file, so other files can link only to the instances listed
// here. A new sample format needs a line here and a case in both switches below.
template void CaptureChain::process<std::int8_t>(std::span<const std::int8_t>);
template void CaptureChain::process<std::int16_t>(std::span<const std::int16_t>);
template void CaptureChain::process<std::int32_t>(std::span<const std::int32_t>);
template void CaptureChain::process<std::int64_t>(std::span<const std::int64_t>);
template void CaptureChain::process<std::uint8_t>(std::span<const std::uint8_t>);
template void CaptureChain::process<std::uint16_t>(std::span<const std::uint16_t>);
template void CaptureChain::process<std::uint32_t>(std::span<const std::uint32_t>);
template void CaptureChain::process<std::uint64_t>(std::span<const std::uint64_t>);
template void CaptureChain::process<float>(std::span<const float>);
template void CaptureChain::process<double>(std::span<const double>);

namespace {

template <typename Sample>
void process_as(CaptureChain& chain, const void* data, std::size_t count) {
    // Null data becomes an empty span; process() still runs, so the envelope decays and a level of
    // 0 may be sent.
    chain.process(std::span<const Sample>(static_cast<const Sample*>(data), data ? count : 0));
}

template <typename Sample>
CaptureCallback callback_for(std::shared_ptr<CaptureChain> chain) {
    // The callback owns a share of the chain, which thus lives as long as the callback does.
    return [chain = std::move(chain)](const void* data, std::size_t count) {
        process_as<Sample>(*chain, data, count);
    };
}

}  // namespace

void CaptureChain::process_raw(SampleFormat format, const void* data, std::size_t count) {
    switch (format) {
        case SampleFormat::I8: return process_as<std::int8_t>(*this, data, count);
        case SampleFormat::I16: return process_as<std::int16_t>(*this, data, count);
        case SampleFormat::I32: return process_as<std::int32_t>(*this, data, count);
        case SampleFormat::I64: return process_as<std::int64_t>(*this, data, count);
        case SampleFormat::U8: return process_as<std::uint8_t>(*this, data, count);
        case SampleFormat::U16: return process_as<std::uint16_t>(*this, data, count);
        case SampleFormat::U32: return process_as<std::uint32_t>(*this, data, count);
        case SampleFormat::U64: return process_as<std::uint64_t>(*this, data, count);
        case SampleFormat::F32: return process_as<float>(*this, data, count);
        case SampleFormat::F64: return process_as<double>(*this, data, count);
    }
}

// The format is resolved once, here, so the callback does not switch on it for each buffer.
CaptureCallback make_capture_callback(std::shared_ptr<CaptureChain> chain, SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return callback_for<std::int8_t>(std::move(chain));
        case SampleFormat::I16: return callback_for<std::int16_t>(std::move(chain));
        case SampleFormat::I32: return callback_for<std::int32_t>(std::move(chain));
        case SampleFormat::I64: return callback_for<std::int64_t>(std::move(chain));
        case SampleFormat::U8: return callback_for<std::uint8_t>(std::move(chain));
        case SampleFormat::U16: return callback_for<std::uint16_t>(std::move(chain));
        case SampleFormat::U32: return callback_for<std::uint32_t>(std::move(chain));
        case SampleFormat::U64: return callback_for<std::uint64_t>(std::move(chain));
        case SampleFormat::F32: return callback_for<float>(std::move(chain));
        case SampleFormat::F64: return callback_for<double>(std::move(chain));
    }
    return callback_for<float>(std::move(chain));
}

}  // namespace murenta
