/*
 * Plays the audio layer from memory: the setters script devices and failures, and calls from the
 * code under test are answered from that state. build_input_stream registers its stream in
 * open_stream_, deliver and report_stream_error run that stream's callbacks on the caller's
 * thread, and closing the stream unregisters it. lock_ guards the state, while callback_lock_
 * spans a whole callback; where both are needed, callback_lock_ is taken first. Streams and
 * outputs refer back to the FakeAudioDevices, which must outlive them.
 */
#include "platform/fake/fake_audio_device.h"

#include <utility>

namespace murenta {

class FakeAudioDevices::Stream final : public InputStream {
public:
    Stream(FakeAudioDevices& owner, CaptureCallback on_data, StreamErrorCallback on_error)
        : owner_(owner), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    // The owner keeps a bare pointer to the open stream; closing here clears it before the
    // callbacks are destroyed.
    ~Stream() override { close(); }

    // A scripted failure leaves the stream registered but not running, so deliver returns false
    // and a second build is refused until this one is closed.
    Result<void> start() override {
        std::lock_guard guard(owner_.lock_);
        if (owner_.start_error_) return fail(*owner_.start_error_);
        running_ = true;
        return {};
    }

    void close() override {
        // Waits for a callback in progress to return, so none runs once close() is over. A
        // callback must not close its own stream: its thread already holds this non-recursive
        // mutex.
        std::lock_guard callbacks(owner_.callback_lock_);
        std::lock_guard guard(owner_.lock_);
        // An explicit close followed by the destructor's counts once in closed_.
        if (closed_) return;
        closed_ = true;
        running_ = false;
        if (owner_.open_stream_ == this) owner_.open_stream_ = nullptr;
        ++owner_.closed_;
    }

    bool running_ = false;
    bool closed_ = false;
    FakeAudioDevices& owner_;
    CaptureCallback on_data_;
    StreamErrorCallback on_error_;
};

class FakeAudioDevices::Output final : public OutputStream {
public:
    explicit Output(FakeAudioDevices& owner) : owner_(owner) {}
    Result<void> play_to_end(std::span<const float> mono, std::uint32_t sample_rate) override {
        std::lock_guard guard(owner_.lock_);
        // Returns without waiting out the tone; the samples are copied because the span belongs to
        // the caller.
        owner_.played_.push_back({std::vector<float>(mono.begin(), mono.end()), sample_rate});
        return {};
    }

private:
    FakeAudioDevices& owner_;
};

void FakeAudioDevices::set_devices(std::vector<Device> devices) {
    std::lock_guard guard(lock_);
    devices_ = std::move(devices);
}
void FakeAudioDevices::set_default_device(std::optional<std::size_t> index) {
    std::lock_guard guard(lock_);
    default_index_ = index;
}
void FakeAudioDevices::set_list_error(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    list_error_ = std::move(text);
}
void FakeAudioDevices::set_build_error(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    build_error_ = std::move(text);
}
void FakeAudioDevices::set_start_error(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    start_error_ = std::move(text);
}
void FakeAudioDevices::set_output_error(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    output_error_ = std::move(text);
}

bool FakeAudioDevices::deliver(const void* interleaved, std::size_t sample_count) {
    std::lock_guard callbacks(callback_lock_);
    Stream* stream = nullptr;
    {
        // lock_ is let go before the callback, which may then call methods such as
        // stream_running(); callback_lock_ alone keeps the stream from being closed and destroyed
        // meanwhile.
        std::lock_guard guard(lock_);
        if (!open_stream_ || !open_stream_->running_) return false;
        stream = open_stream_;
    }
    stream->on_data_(interleaved, sample_count);
    return true;
}

bool FakeAudioDevices::report_stream_error(std::string_view text) {
    std::lock_guard callbacks(callback_lock_);
    Stream* stream = nullptr;
    {
        std::lock_guard guard(lock_);
        // Unlike deliver, this asks only for an open stream, so an error can be reported before
        // start().
        if (!open_stream_) return false;
        stream = open_stream_;
    }
    stream->on_error_(text);
    return true;
}

bool FakeAudioDevices::stream_running() const {
    std::lock_guard guard(lock_);
    return open_stream_ && open_stream_->running_;
}
int FakeAudioDevices::streams_built() const {
    std::lock_guard guard(lock_);
    return built_;
}
int FakeAudioDevices::streams_closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}
std::optional<StreamConfig> FakeAudioDevices::last_stream_config() const {
    std::lock_guard guard(lock_);
    return last_config_;
}
std::optional<std::uint32_t> FakeAudioDevices::last_stream_device() const {
    std::lock_guard guard(lock_);
    return last_device_;
}
std::vector<FakeAudioDevices::PlayedSound> FakeAudioDevices::played() const {
    std::lock_guard guard(lock_);
    return played_;
}

Result<std::vector<InputDevice>> FakeAudioDevices::list_input_devices() {
    std::lock_guard guard(lock_);
    if (list_error_) return fail(*list_error_);
    std::vector<InputDevice> out;
    // An id is the position in devices_, which the other methods index with; after set_devices an
    // older id may name another device.
    for (std::size_t i = 0; i < devices_.size(); ++i)
        out.push_back({static_cast<std::uint32_t>(i), devices_[i].name});
    return out;
}

std::optional<InputDevice> FakeAudioDevices::default_input_device() {
    std::lock_guard guard(lock_);
    // An index past the list means no default: with two devices, index 2 gives nothing.
    if (!default_index_ || *default_index_ >= devices_.size()) return std::nullopt;
    return InputDevice{static_cast<std::uint32_t>(*default_index_), devices_[*default_index_].name};
}

Result<StreamConfig> FakeAudioDevices::default_input_config(const InputDevice& device) {
    std::lock_guard guard(lock_);
    if (device.id >= devices_.size()) return fail("dispositivo desconhecido");
    const Device& d = devices_[device.id];
    if (d.config_error) return fail(*d.config_error);
    return d.config;
}

bool FakeAudioDevices::has_capture_source(const InputDevice& device) {
    std::lock_guard guard(lock_);
    // An unknown id gets true, the answer for a layer that cannot tell.
    return device.id >= devices_.size() || devices_[device.id].has_source;
}

Result<std::unique_ptr<InputStream>> FakeAudioDevices::build_input_stream(const InputDevice& device,
                                                                          const StreamConfig& config,
                                                                          CaptureCallback on_data,
                                                                          StreamErrorCallback on_error) {
    std::lock_guard guard(lock_);
    // Both refusals come before any change, so streams_built() and the last_ values cover
    // successful builds only. The device id is recorded without being looked up in devices_.
    if (build_error_) return fail(*build_error_);
    if (open_stream_) return fail("o dispositivo já tem um stream aberto");
    auto stream = std::make_unique<Stream>(*this, std::move(on_data), std::move(on_error));
    open_stream_ = stream.get();
    ++built_;
    last_config_ = config;
    last_device_ = device.id;
    return std::unique_ptr<InputStream>(std::move(stream));
}

Result<std::unique_ptr<OutputStream>> FakeAudioDevices::open_default_output() {
    std::lock_guard guard(lock_);
    if (output_error_) return fail(*output_error_);
    return std::unique_ptr<OutputStream>(std::make_unique<Output>(*this));
}

}  // namespace murenta
