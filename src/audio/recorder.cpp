/*
 * Runs one capture at a time: start() picks a device, resets the state shared with the capture
 * callback, builds the callback chain and starts the stream, and stop() closes the stream and
 * moves the samples into the last recording. Within the shared state the samples and the
 * voice-activity state have a lock each, while the peak and the callback count are read and
 * written without one. The stream pointer doubles as the recording state, so start() stores it
 * only after the last step that can fail, and a failed start leaves the recorder idle.
 */
#include "audio/recorder.h"

#include <utility>

#include "core/decimal_text.h"
#include "core/json_text.h"
#include "core/log.h"

namespace murenta {
namespace {

// A call can append one buffer beyond the cap; reserving this much up front
// keeps the capture thread from reallocating the recording.
constexpr std::size_t kReservedSamples = kMaxRecordingSamples + 32768;

constexpr const char* kNoInputDevice = "nenhum dispositivo de entrada encontrado";

// The system's default device can be a bridge to a sound server that stays
// listed when the server has no source or is gone: the layer's text would then
// speak of sample formats to a user who has no microphone at all.
Failure device_failure(AudioDevices& devices, const InputDevice& device, std::string layer_text) {
    // The devices are compared by id, so a default device opened by its name is recognised too. A
    // device other than the default keeps the layer's text without being asked for a source.
    const auto system_default = devices.default_input_device();
    if (system_default && system_default->id == device.id && !devices.has_capture_source(device))
        return fail(kNoInputDevice);
    return fail(std::move(layer_text));
}

}  // namespace

std::string recording_info_json(const RecordingInfo& info) {
    std::string out = "{\"samples\":";
    out += std::to_string(info.samples);
    out += ",\"durationSecs\":";
    out += number_text_f32(info.duration_secs);
    out += '}';
    return out;
}

// The shared state is created once and reset by each start(). recording_ begins as a real flag
// holding false, so watch() and is_current() have an object to work with before the first
// recording.
Recorder::Recorder(std::shared_ptr<AudioDevices> devices, SteadyClock clock)
    : devices_(std::move(devices)),
      clock_(std::move(clock)),
      shared_(std::make_shared<CaptureShared>()),
      recording_(std::make_shared<std::atomic<bool>>(false)) {}

Recorder::~Recorder() {
    // Unlike stop(), this discards the samples of a running recording. The flag is cleared after
    // the close, as in stop().
    if (stream_) stream_->close();
    recording_->store(false);
}

Result<void> Recorder::start(EventSink& events, const std::optional<std::string>& device_name, bool meter_only,
                             float gain, float threshold) {
    if (stream_) return fail("já está gravando");

    std::optional<InputDevice> device;
    // Only an absent name selects the system default. An empty string counts as a name and is
    // looked up in the list, where devices without a name are passed over.
    if (!device_name) {
        device = devices_->default_input_device();
        if (!device) return fail(kNoInputDevice);
    } else {
        auto listed = devices_->list_input_devices();
        if (!listed) return fail(listed.error());
        for (const InputDevice& candidate : *listed) {
            if (candidate.name && *candidate.name == *device_name) {
                device = candidate;
                break;
            }
        }
        if (!device) return fail("dispositivo de entrada não encontrado: " + *device_name);
    }

    auto config = devices_->default_input_config(*device);
    if (!config) return device_failure(*devices_, *device, config.error());
    // A frame of rate / 100 samples must hold at least one sample, and a
    // buffer must have at least one channel to mix down.
    if (config->channels == 0 || config->sample_rate < 100)
        return fail("o dispositivo de entrada informou uma configuração inválida (taxa: " +
                    std::to_string(config->sample_rate) + " Hz, canais: " + std::to_string(config->channels) +
                    ")");

    // The counters, voice activity and samples are reset before the stream is built, because the
    // callback may run as soon as the stream starts, before start() returns.
    shared_->callback_count.store(0);
    log_line("abrindo stream: rate=" + std::to_string(config->sample_rate) +
             ", channels=" + std::to_string(config->channels) +
             ", format=" + std::string(sample_format_name(config->format)));
    {
        std::lock_guard guard(shared_->vad_lock);
        // Replacing the whole state also replaces its two flags, so a stop request meant for an
        // earlier recording cannot end this one. If opening fails later, the earlier
        // voice-activity state is already gone, but last_recording_ is untouched.
        shared_->vad = LiveVadState::fresh(threshold);
    }
    shared_->peak.store(0.0f);
    {
        std::lock_guard guard(shared_->samples_lock);
        shared_->samples.clear();
        // stop() moves the buffer away, so the next recording reserves again. A buffer left from a
        // failed start still has its capacity and is reused.
        if (!meter_only && shared_->samples.capacity() < kReservedSamples) shared_->samples.reserve(kReservedSamples);
    }
    // Kept local until the stream runs; on a failure recording_ still points to the previous
    // recording's flag.
    auto recording = std::make_shared<std::atomic<bool>>(true);

    auto chain = std::make_shared<CaptureChain>(
        shared_, events, CaptureSetup{config->sample_rate, config->channels, gain, meter_only}, clock_);
    auto stream = devices_->build_input_stream(*device, *config, make_capture_callback(chain, config->format),
                                               [](std::string_view error_text) {
                                                   std::string line = "[murenta] erro no stream de áudio: ";
                                                   line += error_text;
                                                   log_error_line(line);
                                               });
    // Gives up the local reference at once, so start() itself does not prolong the chain's life.
    chain.reset();
    if (!stream) return device_failure(*devices_, *device, stream.error());
    if (auto started = (*stream)->start(); !started) {
        (*stream)->close();
        return device_failure(*devices_, *device, started.error());
    }
    stream_ = std::move(*stream);
    recording_ = std::move(recording);

    {
        // Whatever the callback appended while the stream started is dropped.
        std::lock_guard guard(shared_->samples_lock);
        // Clearing keeps the reserved capacity. Only samples are dropped here: the peak, the
        // callback count and the voice-activity times keep what arrived during the opening.
        shared_->samples.clear();
    }
    log_line("gravação iniciada (dispositivo: " + device->name.value_or("") +
             ", taxa nativa: " + std::to_string(config->sample_rate) +
             " Hz, canais: " + std::to_string(config->channels) + ")");
    return {};
}

Result<RecordingInfo> Recorder::stop() {
    if (!stream_) return fail("não está gravando");
    // Emptying stream_ first makes is_recording() false from here on and a second stop() fail.
    std::unique_ptr<InputStream> stream = std::move(stream_);
    // No lock of ours is held here: the capture callback may be waiting for
    // `vad` or `samples` and must be able to finish.
    stream->close();
    stream.reset();
    recording_->store(false);

    RecordingInfo info;
    {
        std::lock_guard guard(shared_->samples_lock);
        // The count is taken before the move empties the vector. For example, 24000 samples give
        // 1.5 seconds.
        info.samples = shared_->samples.size();
        info.duration_secs = static_cast<float>(info.samples) / 16000.0f;
        std::vector<float> taken = std::move(shared_->samples);
        shared_->samples = {};
        // Asks to give back the large up-front reserve, which a short recording would otherwise
        // hold for as long as it is the last one.
        taken.shrink_to_fit();
        // Taken while samples_lock is held. Code that needs both locks must keep this order, or
        // the two could deadlock.
        std::lock_guard last_guard(last_recording_lock_);
        last_recording_ = std::move(taken);
    }
    const float peak = shared_->peak.load();
    const std::uint32_t callbacks = shared_->callback_count.load();
    log_line("gravação finalizada: " + std::to_string(info.samples) + " amostras, " +
             decimal_text(info.duration_secs, 2) + "s, pico de sinal: " + decimal_text(peak, 3) +
             " (0.0\u20131.0), callbacks: " + std::to_string(callbacks));
    return info;
}

RecordingWatch Recorder::watch() const {
    // start() replaces the voice-activity flags well before recording_, so without the caller's
    // Recorder lock a watch could pair flags of two different recordings.
    std::lock_guard guard(shared_->vad_lock);
    return RecordingWatch{recording_, shared_->vad.stop_flag, shared_->vad.limit_flag};
}

bool Recorder::is_current(const RecordingWatch& watch) const {
    // Compares which flag object it is, not its value: the flags of two recordings can hold equal
    // values but are separate objects.
    return stream_ && watch.recording == recording_ && recording_->load();
}

LiveVadState Recorder::live_vad() const {
    std::lock_guard guard(shared_->vad_lock);
    // The counters in the copy are a snapshot, but its stop and limit flags are shared pointers to
    // the live ones and go on changing.
    return shared_->vad;
}

bool Recorder::had_speech() const {
    std::lock_guard guard(shared_->vad_lock);
    return shared_->vad.had_speech();
}

std::optional<std::vector<float>> Recorder::last_recording() const {
    std::lock_guard guard(last_recording_lock_);
    // Empty until the first successful stop(); after a stop() without samples it holds an empty
    // vector.
    return last_recording_;
}

std::size_t Recorder::recorded_samples() const {
    std::lock_guard guard(shared_->samples_lock);
    return shared_->samples.size();
}

float Recorder::peak() const { return shared_->peak.load(); }

std::uint32_t Recorder::callback_count() const { return shared_->callback_count.load(); }

}  // namespace murenta
