// The recording and microphone commands. Starts and stops run on the main
// thread through the shell's handoff (inline when already there), holding the
// Recorder lock for the call; the starts read Settings inside it (Recorder
// before Settings, the program's one lock nesting).
#include <future>

#include "audio/recorder.h"
#include "commands/command_bodies.h"
#include "commands/events.h"
#include "commands/replies.h"
#include "shortcuts/overlay.h"
#include "vad/vad.h"

namespace murenta::commands {
namespace {

// Runs task on the main thread and waits for what it sends back. A task
// dropped unrun is told apart from one that answered.
template <typename Value, typename Task>
Result<Value> on_main(const Call& call, Task task) {
    try {
        return call.app.shell().run_on_main([task = std::move(task)]() mutable -> Result<Value> { return task(); });
    } catch (const std::future_error&) {
        return fail("receiving on a closed channel");
    }
}

Reply start_capture(const Call& call, OptionalText device_name, bool meter_only) {
    auto recorder = call.state<Recorder>("recorder");
    if (!recorder) return fail(recorder.error());
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    auto started = on_main<void>(call, [&app = call.app, recorder = *recorder, settings = *settings,
                                        device_name = std::move(device_name), meter_only]() -> Result<void> {
        auto access = recorder->lock();
        const float gain = settings->lock()->mic_gain;
        const float sensitivity = settings->lock()->vad_sensitivity;
        auto result = access->start(app.events(), device_name, meter_only, gain,
                                    vad_threshold_from_sensitivity(sensitivity));
        if (result && !meter_only) app.events().emit("recording-state", recording_state_json("recording"));
        return result;
    });
    if (!started) return fail(started.error());
    return json_null();
}

// Stops whatever the Recorder records. A dictation stopped this way is
// dropped (nothing is transcribed), so its overlay must not stay on
// "listening"; any other overlay (an earlier dictation still transcribing)
// belongs to someone else and stays. "listening" is shown only while a
// dictation records; the look happens under the Recorder lock, so the next
// dictation cannot start and show its own "listening" in between.
Result<RecordingInfo> stop_capture(const Call& call) {
    auto recorder = call.state<Recorder>("recorder");
    if (!recorder) return fail(recorder.error());
    return on_main<RecordingInfo>(call, [&app = call.app, recorder = *recorder]() {
        auto access = recorder->lock();
        auto stopped = access->stop();
        if (stopped) (void)hide_overlay_if_showing(app, "listening");
        return stopped;
    });
}

}  // namespace

Reply list_audio_devices(const Call& call) {
    AudioDevices& layer = *call.app.audio_devices();
    std::optional<std::string> default_name;
    if (auto device = layer.default_input_device()) default_name = device->name;
    auto devices = layer.list_input_devices();
    if (!devices) return fail(devices.error());
    std::vector<AudioDeviceEntry> entries;
    for (const InputDevice& device : *devices) {
        if (!device.name) continue;
        entries.push_back({*device.name, default_name && *default_name == *device.name});
    }
    return audio_devices_json(entries);
}

Reply start_mic_test(const Call& call, OptionalText device_name) {
    return start_capture(call, std::move(device_name), true);
}

Reply start_recording(const Call& call, OptionalText device_name) {
    return start_capture(call, std::move(device_name), false);
}

Reply stop_mic_test(const Call& call) {
    auto stopped = stop_capture(call);
    if (!stopped) return fail(stopped.error());
    return json_null();
}

Reply stop_recording(const Call& call) {
    auto stopped = stop_capture(call);
    if (!stopped) return fail(stopped.error());
    call.app.events().emit("recording-state", recording_state_json("stopped"));
    const std::string info = recording_info_json(*stopped);
    call.app.events().emit("recording-stopped", info);
    return info;
}

Reply toggle_recording(const Call& call) {
    auto recorder = call.state<Recorder>("recorder");
    if (!recorder) return fail(recorder.error());
    call.app.toggle_recording_now();
    return (*recorder)->lock()->is_recording() ? std::string("true") : std::string("false");
}

}  // namespace murenta::commands
