// The audio device layer: capture devices and their input streams, and one
// output stream at a time for short tones. Real back end: PortAudio
// (linux/portaudio_audio_device.h); scripted fake for tests
// (fake/fake_audio_device.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murenta {

// The interleaved sample formats an input stream can deliver.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" … "F64", as the log names them.
constexpr std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

constexpr std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 0;
}

// A capture device as the layer lists it. `id` is only meaningful to the
// AudioDevices object that produced it.
struct InputDevice {
    std::uint32_t id = 0;
    std::optional<std::string> name;  // absent when the layer cannot read it
};

// What a stream is opened with: the device's own rate, channel count and
// format (the layer converts nothing). Buffer size is the layer's default.
struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// Called on the stream's capture thread, one call at a time, with
// `sample_count` interleaved samples of the stream's format at `interleaved`
// (suitably aligned for that format; sample_count may be 0 and need not be a
// multiple of the channel count). Must not block for long: it holds up capture.
using CaptureCallback = std::function<void(const void* interleaved, std::size_t sample_count)>;

// Called on the capture thread (or a thread of the layer) when the stream
// reports a problem; the stream stays open. Must not block.
using StreamErrorCallback = std::function<void(std::string_view error_text)>;

class InputStream {
public:
    // Closes the stream if still open (see close()).
    virtual ~InputStream() = default;

    // Owner's thread. Capture begins: the data callback starts being called
    // on the capture thread. May block briefly while the device opens.
    virtual Result<void> start() = 0;

    // Owner's thread; may block until the capture thread has finished. When
    // it returns no callback is running and none will run again. The caller
    // must not hold any lock that the data or error callback takes.
    // Idempotent.
    virtual void close() = 0;
};

class OutputStream {
public:
    // Releases the device.
    virtual ~OutputStream() = default;

    // Plays `mono` at `sample_rate` on the device (the layer converts the rate
    // and channel count when it must) and blocks until the last sample has
    // been played out of the device, not merely queued, or the device failed.
    // Any thread; meant for a short-lived thread of its own.
    virtual Result<void> play_to_end(std::span<const float> mono, std::uint32_t sample_rate) = 0;
};

// One instance for the whole run, shared by whoever plays or records. Every
// method may be called from any thread, with no lock of ours required; each
// may block for as long as the system's audio service takes to answer (tens
// of ms), so none is meant for the capture callback.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // The devices that offer at least one capture configuration, in the
    // layer's order, or the layer's error text.
    virtual Result<std::vector<InputDevice>> list_input_devices() = 0;

    // The system's default capture device, or none.
    virtual std::optional<InputDevice> default_input_device() = 0;

    // The device's own rate, channel count and sample format.
    virtual Result<StreamConfig> default_input_config(const InputDevice& device) = 0;

    // False when nothing stands behind the device now, so that no capture on
    // it can work: a bridge to a sound server that has no source, or whose
    // server is gone; or a device that has been removed. True when it can be
    // opened, when it is only busy or refused, and when the layer cannot
    // tell. Asked after a failure only: it opens the device for a moment.
    virtual bool has_capture_source(const InputDevice&) { return true; }

    // A stream on `device` with `config`, not yet started. The callbacks are
    // owned by the stream and released when it is destroyed.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                    const StreamConfig& config,
                                                                    CaptureCallback on_data,
                                                                    StreamErrorCallback on_error) = 0;

    // The system's default playback device, ready for play_to_end, or an error
    // text (also when there is no output device).
    virtual Result<std::unique_ptr<OutputStream>> open_default_output() = 0;

    // Any thread; blocks while the audio layer starts. Brings the layer up
    // ahead of the first recording, which then starts without that delay.
    // Opens no device. The other methods start the layer themselves.
    virtual void warm_up() {}

    // Any thread; blocks for up to `at_most`. Waits for a start of the layer
    // under way to end, before the process ends: JACK's client library, which
    // the layer's probe opens, keeps a database shared by all of the user's
    // programs, and a process cut off while it holds that database's lock
    // leaves every later sound program of the user's hung until a reboot.
    // True when no start is under way, or once it has ended.
    virtual bool finish_start(std::chrono::milliseconds at_most) {
        (void)at_most;
        return true;
    }
};

}  // namespace murenta
