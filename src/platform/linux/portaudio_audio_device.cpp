#include "platform/linux/portaudio_audio_device.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/overflow_reporter.h"
#include "platform/linux/portaudio_library.h"

namespace murenta {
namespace {

// ALSA reports every card it probes and cannot find on stderr; none of that
// concerns the user, and real failures come back through PortAudio's results.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

void quiet_jack_message(const char*) {}

// JACK's client library (loaded with PortAudio, and by ALSA's jack plugin,
// which finds it loaded) prints every failed probe for a JACK server on stderr.
void quiet_jack_messages(const PortAudioLibrary& pa) {
    for (const auto setter : {pa.jack_set_error_function, pa.jack_set_info_function}) {
        if (setter) setter(&quiet_jack_message);
    }
}

std::string pa_error_text(const PortAudioLibrary& pa, PaError error) {
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = pa.get_last_host_error_info();
        if (host && host->errorText && *host->errorText) return std::string("PortAudio: ") + host->errorText;
    }
    return std::string("PortAudio: ") + pa.get_error_text(error);
}

// PortAudio itself, loaded and initialised once for as long as any object of
// ours uses it. Its calls are not safe to make from several threads at once,
// so every call outside the stream callbacks is made under `lock`.
class PaSession {
public:
    explicit PaSession(const std::string& library_file) {
        auto loaded = portaudio_library(library_file);
        if (!loaded) {
            init_error_ = loaded.error();
            return;
        }
        pa_ = loaded.value();
        snd_lib_error_set_handler(&quiet_alsa_errors);
        quiet_jack_messages(*pa_);
        const PaError error = pa_->initialize();
        quiet_jack_messages(*pa_);  // in case PortAudio's JACK host put its own back
        snd_lib_error_set_handler(nullptr);
        if (error != paNoError) init_error_ = pa_error_text(*pa_, error);
    }
    ~PaSession() {
        if (init_error_.empty()) pa_->terminate();
    }
    PaSession(const PaSession&) = delete;
    PaSession& operator=(const PaSession&) = delete;

    bool ok() const { return init_error_.empty(); }
    const std::string& init_error() const { return init_error_; }
    // PortAudio's functions; only while ok().
    const PortAudioLibrary& pa() const { return *pa_; }

    std::mutex lock;

private:
    const PortAudioLibrary* pa_ = nullptr;  // null when the library could not be loaded
    std::string init_error_;
};

constexpr double kInputLatencySecs = 0.02;

// The ALSA name behind a PortAudio device name: PortAudio names a card's
// device "card: device (hw:0,0)" and every other PCM by its own name.
std::string alsa_pcm_name(std::string_view device_name) {
    const auto open = device_name.rfind("(hw:");
    if (open != std::string_view::npos && device_name.ends_with(')'))
        return std::string(device_name.substr(open + 1, device_name.size() - open - 2));
    return std::string(device_name);
}

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::F32: return paFloat32;
        default: return std::nullopt;
    }
}

// Whether the ALSA device reaches something to capture from: it opens, and a
// configuration of its own choice can be prepared. The device's absence (no
// card, no sound server to connect to) says no, as does a bridge to a sound
// server whose stream cannot be made (the pulse plugin's "No such entity",
// given as an I/O error); any other failure (busy, refused, a format) says yes.
bool alsa_capture_source_behind(const std::string& pcm_name) {
    snd_pcm_t* raw = nullptr;
    const int opened = snd_pcm_open(&raw, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0)
        return opened != -ENOENT && opened != -ENODEV && opened != -ENXIO && opened != -ECONNREFUSED;
    const std::unique_ptr<snd_pcm_t, decltype(&snd_pcm_close)> pcm(raw, &snd_pcm_close);
    snd_pcm_hw_params_t* space = nullptr;
    if (snd_pcm_hw_params_malloc(&space) < 0) return true;
    const std::unique_ptr<snd_pcm_hw_params_t, decltype(&snd_pcm_hw_params_free)> params(space,
                                                                                        &snd_pcm_hw_params_free);
    if (snd_pcm_hw_params_any(pcm.get(), space) < 0) return true;
    (void)snd_pcm_hw_params_set_access(pcm.get(), space, SND_PCM_ACCESS_RW_INTERLEAVED);
    // Installs the first configuration of the space and prepares the device:
    // a bridge makes its stream to the server here.
    const int prepared = snd_pcm_hw_params(pcm.get(), space);
    return !(prepared == -EIO && snd_pcm_type(pcm.get()) == SND_PCM_TYPE_IOPLUG);
}

class PaInputStream final : public InputStream {
public:
    PaInputStream(std::shared_ptr<PaSession> session, std::size_t channels, CaptureCallback on_data,
                  StreamErrorCallback on_error)
        : session_(std::move(session)),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(on_error),
          overflows_(std::move(on_error)) {}
    ~PaInputStream() override { close(); }

    Result<void> open(PaDeviceIndex device, const StreamConfig& config, PaSampleFormat format) {
        std::lock_guard guard(session_->lock);
        const PortAudioLibrary& pa = session_->pa();
        const PaDeviceInfo* info = pa.get_device_info(device);
        if (!info) return fail(pa_error_text(pa, paInvalidDevice));
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = config.channels;
        input.sampleFormat = format;
        // The host's lowest latency makes ALSA's pulse plugin call back every
        // millisecond or so; 20 ms gives buffers of about 3 ms and starts as fast.
        input.suggestedLatency = std::max(info->defaultLowInputLatency, kInputLatencySecs);
        PaError error = pa.open_stream(&stream_, &input, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                       paNoFlag, &PaInputStream::on_capture, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return fail(pa_error_text(pa, error));
        }
        pa.set_stream_finished_callback(stream_, &PaInputStream::on_finished);
        return {};
    }

    Result<void> start() override {
        std::lock_guard guard(session_->lock);
        if (!stream_) return fail("PortAudio: o stream de entrada já foi fechado");
        const PortAudioLibrary& pa = session_->pa();
        const PaError error = pa.start_stream(stream_);
        if (error != paNoError) return fail(pa_error_text(pa, error));
        overflows_.start();
        return {};
    }

    void close() override {
        std::lock_guard guard(session_->lock);
        if (!stream_) return;
        closing_.store(true);
        const PortAudioLibrary& pa = session_->pa();
        // Aborting, not stopping: a capture stream has nothing to drain, and a
        // stop waits for the host's next buffer, which the pulse plugin may
        // hold back for up to two seconds when no audio has arrived yet. Both
        // join PortAudio's capture thread: no callback runs after either.
        pa.abort_stream(stream_);
        pa.close_stream(stream_);
        stream_ = nullptr;
        overflows_.stop();
    }

private:
    static int on_capture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                          PaStreamCallbackFlags flags, void* user) {
        // An abort cancels PortAudio's capture thread. It must land in
        // PortAudio's own wait, never inside our callback, where a lock may be
        // held or an event half sent.
        int cancel_state = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        auto* self = static_cast<PaInputStream*>(user);
        if (flags & paInputOverflow) self->overflows_.count();
        if (input) self->on_data_(input, static_cast<std::size_t>(frames) * self->channels_);
        pthread_setcancelstate(cancel_state, nullptr);
        return paContinue;
    }

    static void on_finished(void* user) {
        auto* self = static_cast<PaInputStream*>(user);
        if (!self->closing_.load() && self->on_error_) self->on_error_("o stream de entrada parou inesperadamente");
    }

    std::shared_ptr<PaSession> session_;
    std::size_t channels_;
    CaptureCallback on_data_;
    StreamErrorCallback on_error_;
    OverflowReporter overflows_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> closing_{false};
};

// Linear interpolation to another rate; only used when the output device
// cannot take the tone's own rate.
std::vector<float> resample_linear(std::span<const float> in, std::uint32_t from, std::uint32_t to) {
    if (from == to || in.empty() || from == 0 || to == 0) return {in.begin(), in.end()};
    const std::size_t count = static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * to / from));
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double src = static_cast<double>(i) * from / to;
        const std::size_t k = static_cast<std::size_t>(src);
        const float frac = static_cast<float>(src - static_cast<double>(k));
        const float a = in[std::min(k, in.size() - 1)];
        const float b = in[std::min(k + 1, in.size() - 1)];
        out[i] = a + (b - a) * frac;
    }
    return out;
}

class PaOutputStream final : public OutputStream {
public:
    PaOutputStream(std::shared_ptr<PaSession> session, PaDeviceIndex device)
        : session_(std::move(session)), device_(device) {}

    Result<void> play_to_end(std::span<const float> mono, std::uint32_t sample_rate) override {
        const PortAudioLibrary& pa = session_->pa();
        Playback playback;
        PaStream* stream = nullptr;
        double latency = 0.0;
        {
            std::lock_guard guard(session_->lock);
            const PaDeviceInfo* info = pa.get_device_info(device_);
            if (!info || info->maxOutputChannels < 1) return fail("nenhum dispositivo de saída encontrado");
            PaStreamParameters output{};
            output.device = device_;
            output.sampleFormat = paFloat32;
            output.suggestedLatency = info->defaultLowOutputLatency;
            // The tone's own rate and one channel when the device takes them;
            // else the device's rate and two channels (or one), converted here.
            double rate = sample_rate;
            int channels = 1;
            output.channelCount = 1;
            if (pa.is_format_supported(nullptr, &output, rate) != paFormatIsSupported) {
                channels = std::min(2, info->maxOutputChannels);
                output.channelCount = channels;
                if (pa.is_format_supported(nullptr, &output, rate) != paFormatIsSupported)
                    rate = info->defaultSampleRate;
            }
            const std::vector<float> converted =
                resample_linear(mono, sample_rate, static_cast<std::uint32_t>(std::lround(rate)));
            playback.channels = static_cast<std::size_t>(channels);
            playback.rate = rate;
            playback.frames = converted.size();
            playback.data.reserve(converted.size() * playback.channels);
            for (float x : converted)
                for (std::size_t c = 0; c < playback.channels; ++c) playback.data.push_back(x);

            PaError error = pa.open_stream(&stream, nullptr, &output, rate, paFramesPerBufferUnspecified, paClipOff,
                                           &PaOutputStream::on_play, &playback);
            if (error != paNoError) return fail(pa_error_text(pa, error));
            if (const PaStreamInfo* stream_info = pa.get_stream_info(stream)) latency = stream_info->outputLatency;
            playback.latency = latency;
            error = pa.start_stream(stream);
            if (error != paNoError) {
                pa.close_stream(stream);
                return fail(pa_error_text(pa, error));
            }
        }

        // Stopping an output stream can cut what the device still buffers, so
        // keep it running (on silence) until the last tone sample's time at
        // the speaker has passed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2) +
                             std::chrono::milliseconds(static_cast<long>(1000.0 * playback.frames / playback.rate));
        bool finished = false;
        while (!finished && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const double end = playback.end_time.load();
            if (end < 0.0) continue;
            std::lock_guard guard(session_->lock);
            finished = pa.get_stream_time(stream) >= end + kDrainMargin;
        }
        std::lock_guard guard(session_->lock);
        pa.stop_stream(stream);
        pa.close_stream(stream);
        if (!finished) return fail("PortAudio: o som não terminou de tocar");
        return {};
    }

private:
    static constexpr double kDrainMargin = 0.02;

    struct Playback {
        std::vector<float> data;  // interleaved
        std::size_t channels = 1;
        std::size_t frames = 0;
        std::size_t position = 0;  // frames handed over so far
        double rate = 48000.0;
        double latency = 0.0;
        std::atomic<double> end_time{-1.0};  // stream time when the last frame is heard
    };

    static int on_play(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       PaStreamCallbackFlags, void* user) {
        auto* playback = static_cast<Playback*>(user);
        auto* target = static_cast<float*>(out);
        const std::size_t remaining = playback->frames - playback->position;
        const std::size_t now = std::min<std::size_t>(remaining, frames);
        const std::size_t values = now * playback->channels;
        std::memcpy(target, playback->data.data() + playback->position * playback->channels, values * sizeof(float));
        std::fill(target + values, target + frames * playback->channels, 0.0f);
        playback->position += now;
        if (playback->position == playback->frames && playback->end_time.load() < 0.0) {
            const double start =
                time && time->outputBufferDacTime > 0.0 ? time->outputBufferDacTime
                                                        : (time ? time->currentTime : 0.0) + playback->latency;
            playback->end_time.store(start + static_cast<double>(now) / playback->rate);
        }
        return paContinue;
    }

    std::shared_ptr<PaSession> session_;
    PaDeviceIndex device_;
};

class PortAudioDevices final : public AudioDevices {
public:
    // PortAudio is loaded and starts at the first use (or warm_up), not at
    // construction: probing the sound system takes a while and must not hold
    // up the start.
    explicit PortAudioDevices(PortAudioOptions options) : options_(std::move(options)) {}

    void warm_up() override { (void)session(); }

    bool finish_start(std::chrono::milliseconds at_most) override {
        std::unique_lock guard(start_lock_);
        return start_ended_.wait_for(guard, at_most, [this] { return !starting_; });
    }

    Result<std::vector<InputDevice>> list_input_devices() override {
        std::lock_guard guard(session()->lock);
        if (!session()->ok()) return fail(session()->init_error());
        const PortAudioLibrary& pa = session()->pa();
        const PaDeviceIndex count = pa.get_device_count();
        if (count < 0) return fail(pa_error_text(pa, count));
        const PaHostApiIndex host = pa.get_default_host_api();
        std::vector<InputDevice> devices;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = pa.get_device_info(i);
            // One host API only: the others list the same hardware again.
            if (!info || info->hostApi != host || info->maxInputChannels < 1) continue;
            InputDevice device;
            device.id = static_cast<std::uint32_t>(i);
            if (info->name) device.name = info->name;
            devices.push_back(std::move(device));
        }
        return devices;
    }

    std::optional<InputDevice> default_input_device() override {
        std::lock_guard guard(session()->lock);
        if (!session()->ok()) return std::nullopt;
        const PortAudioLibrary& pa = session()->pa();
        const PaDeviceIndex index = pa.get_default_input_device();
        if (index == paNoDevice) return std::nullopt;
        const PaDeviceInfo* info = pa.get_device_info(index);
        if (!info || info->maxInputChannels < 1) return std::nullopt;
        InputDevice device;
        device.id = static_cast<std::uint32_t>(index);
        if (info->name) device.name = info->name;
        return device;
    }

    Result<StreamConfig> default_input_config(const InputDevice& device) override {
        std::lock_guard guard(session()->lock);
        if (!session()->ok()) return fail(session()->init_error());
        const PortAudioLibrary& pa = session()->pa();
        const auto index = static_cast<PaDeviceIndex>(device.id);
        const PaDeviceInfo* info = index < pa.get_device_count() ? pa.get_device_info(index) : nullptr;
        if (!info || info->maxInputChannels < 1) return fail(pa_error_text(pa, paInvalidDevice));
        // PortAudio reports a maximum, not the device's usual layout (virtual
        // devices claim 32 channels); speech needs no more than two.
        StreamConfig config;
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        PaStreamParameters input{};
        input.device = index;
        input.suggestedLatency = info->defaultLowInputLatency;
        for (int channels : {std::min(2, info->maxInputChannels), 1}) {
            input.channelCount = channels;
            // 32-bit float first: PortAudio's own format, and what the host
            // converts to anyway; integer formats for devices that refuse it.
            for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I8,
                                        SampleFormat::U8}) {
                input.sampleFormat = *pa_format(format);
                if (pa.is_format_supported(&input, nullptr, info->defaultSampleRate) == paFormatIsSupported) {
                    config.channels = static_cast<std::uint16_t>(channels);
                    config.format = format;
                    return config;
                }
            }
        }
        return fail(pa_error_text(pa, paSampleFormatNotSupported));
    }

    bool has_capture_source(const InputDevice& device) override {
        std::lock_guard guard(session()->lock);
        if (!session()->ok()) return true;
        const PortAudioLibrary& pa = session()->pa();
        const auto index = static_cast<PaDeviceIndex>(device.id);
        const PaDeviceInfo* info = index < pa.get_device_count() ? pa.get_device_info(index) : nullptr;
        const PaHostApiInfo* host = info ? pa.get_host_api_info(info->hostApi) : nullptr;
        if (!info || !info->name || !host || host->type != paALSA) return true;
        // ALSA's pulse plugin writes every refused connection and missing
        // source on stderr before it returns the error.
        snd_lib_error_set_handler(&quiet_alsa_errors);
        const bool behind = alsa_capture_source_behind(alsa_pcm_name(info->name));
        snd_lib_error_set_handler(nullptr);
        return behind;
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                            CaptureCallback on_data,
                                                            StreamErrorCallback on_error) override {
        if (!session()->ok()) return fail(session()->init_error());
        const auto format = pa_format(config.format);
        if (!format)
            return fail("PortAudio: formato de amostra sem suporte: " + std::string(sample_format_name(config.format)));
        auto stream = std::make_unique<PaInputStream>(session(), config.channels, std::move(on_data), std::move(on_error));
        auto opened = stream->open(static_cast<PaDeviceIndex>(device.id), config, *format);
        if (!opened) return fail(opened.error());
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    Result<std::unique_ptr<OutputStream>> open_default_output() override {
        std::lock_guard guard(session()->lock);
        if (!session()->ok()) return fail(session()->init_error());
        const PortAudioLibrary& pa = session()->pa();
        const PaDeviceIndex index = pa.get_default_output_device();
        if (index == paNoDevice) return fail("nenhum dispositivo de saída encontrado");
        return std::unique_ptr<OutputStream>(std::make_unique<PaOutputStream>(session(), index));
    }

private:
    const std::shared_ptr<PaSession>& session() {
        std::call_once(started_, [this] {
            struct Starting {
                PortAudioDevices& devices;
                explicit Starting(PortAudioDevices& owner) : devices(owner) { devices.mark_starting(true); }
                ~Starting() { devices.mark_starting(false); }
            } starting(*this);
            session_ = std::make_shared<PaSession>(options_.library_file);
        });
        return session_;
    }

    void mark_starting(bool under_way) {
        {
            std::lock_guard guard(start_lock_);
            starting_ = under_way;
        }
        if (!under_way) start_ended_.notify_all();
    }

    const PortAudioOptions options_;
    std::once_flag started_;
    std::shared_ptr<PaSession> session_;
    // Whether PortAudio's start is under way, for finish_start.
    std::mutex start_lock_;
    std::condition_variable start_ended_;
    bool starting_ = false;
};

}  // namespace

std::shared_ptr<AudioDevices> make_portaudio_audio_devices(PortAudioOptions options) {
    return std::make_shared<PortAudioDevices>(std::move(options));
}

}  // namespace murenta
