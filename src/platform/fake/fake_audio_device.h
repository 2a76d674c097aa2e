// A scripted audio device layer for tests: devices, configurations and
// failures are set up front, and the test hands each capture buffer to the
// open stream itself (on whatever thread it likes).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace murenta {

class FakeAudioDevices final : public AudioDevices {
public:
    struct Device {
        std::optional<std::string> name;  // absent: the name cannot be read
        StreamConfig config;
        std::optional<std::string> config_error;  // default_input_config fails with it
        bool has_source = true;                    // what has_capture_source says
    };

    // Set-up, before the code under test runs.
    void set_devices(std::vector<Device> devices);
    void set_default_device(std::optional<std::size_t> index);  // into the list
    void set_list_error(std::optional<std::string> text);
    void set_build_error(std::optional<std::string> text);
    void set_start_error(std::optional<std::string> text);
    void set_output_error(std::optional<std::string> text);

    // Hands one buffer to the open, started stream's data callback on the
    // calling thread. False when no stream is running (nothing is called).
    bool deliver(const void* interleaved, std::size_t sample_count);
    template <typename Sample>
    bool deliver(std::span<const Sample> samples) { return deliver(samples.data(), samples.size()); }
    template <typename Sample>
    bool deliver(const std::vector<Sample>& samples) { return deliver(samples.data(), samples.size()); }

    // Calls the open stream's error callback. False when no stream is open.
    bool report_stream_error(std::string_view text);

    bool stream_running() const;
    int streams_built() const;
    int streams_closed() const;
    std::optional<StreamConfig> last_stream_config() const;
    std::optional<std::uint32_t> last_stream_device() const;

    // Every tone played through open_default_output, in order.
    struct PlayedSound {
        std::vector<float> samples;
        std::uint32_t sample_rate = 0;
    };
    std::vector<PlayedSound> played() const;

    // AudioDevices
    Result<std::vector<InputDevice>> list_input_devices() override;
    std::optional<InputDevice> default_input_device() override;
    Result<StreamConfig> default_input_config(const InputDevice& device) override;
    bool has_capture_source(const InputDevice& device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                            CaptureCallback on_data,
                                                            StreamErrorCallback on_error) override;
    Result<std::unique_ptr<OutputStream>> open_default_output() override;

private:
    class Stream;
    class Output;
    friend class Stream;
    friend class Output;

    mutable std::mutex lock_;
    // Held while a callback runs, so that close() waits for it like a real
    // capture thread would.
    mutable std::mutex callback_lock_;
    std::vector<Device> devices_;
    std::optional<std::size_t> default_index_;
    std::optional<std::string> list_error_, build_error_, start_error_, output_error_;
    Stream* open_stream_ = nullptr;
    int built_ = 0;
    int closed_ = 0;
    std::optional<StreamConfig> last_config_;
    std::optional<std::uint32_t> last_device_;
    std::vector<PlayedSound> played_;
};

}  // namespace murenta
