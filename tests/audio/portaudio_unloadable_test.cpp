// PortAudio is opened by the audio layer's first use. Where it cannot be, the
// layer reports no devices and every capture or tone fails with the loader's
// sentence, as a device that cannot be opened does; nothing crashes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/feedback_tone.h"
#include "audio/recorder.h"
#include "platform/linux/portaudio_audio_device.h"
#include "support/recording_event_sink.h"
#include "vad/vad.h"

namespace murenta {
namespace {

TEST(PortAudioUnloadable, NoDevicesAndEveryCaptureFailsWithTheLoadersSentence) {
    const struct {
        std::string file, reason;
    } cases[] = {
        {"libportaudio-ausente.so.2",
         "libportaudio-ausente.so.2: cannot open shared object file: No such file or directory"},
        {"libc.so.6", ": undefined symbol: Pa_Initialize"},  // a library, but not PortAudio
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PortAudioOptions options;
        options.library_file = c.file;
        const auto devices = make_portaudio_audio_devices(options);
        const std::string sentence = "não foi possível carregar a biblioteca de áudio PortAudio (" + c.file + "): ";
        devices->warm_up();

        const auto listed = devices->list_input_devices();
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().starts_with(sentence)) << listed.error();
        EXPECT_TRUE(listed.error().ends_with(c.reason)) << listed.error();
        EXPECT_FALSE(devices->default_input_device());
        const InputDevice device{0, "default"};
        const auto config = devices->default_input_config(device);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), listed.error());
        const auto stream = devices->build_input_stream(device, {48000, 1, SampleFormat::F32}, nullptr, nullptr);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), listed.error());
        const auto output = devices->open_default_output();
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), listed.error());
        feedback_tone_thread(*devices, true);  // silent, as without an output device

        // Through the recorder: a named device is looked up in the list, whose
        // failure it passes on; the default one is simply not there.
        testing::RecordingEventSink events;
        Recorder recorder(devices);
        const float threshold = vad_threshold_from_sensitivity(0.85f);
        for (bool meter_only : {false, true}) {
            const auto named = recorder.start(events, std::string("default"), meter_only, 1.0f, threshold);
            ASSERT_FALSE(named);
            EXPECT_EQ(named.error(), listed.error());
            const auto fallback = recorder.start(events, std::nullopt, meter_only, 1.0f, threshold);
            ASSERT_FALSE(fallback);
            EXPECT_EQ(fallback.error(), "nenhum dispositivo de entrada encontrado");
        }
        EXPECT_FALSE(recorder.is_recording());
        EXPECT_TRUE(events.events().empty());
    }
}

}  // namespace
}  // namespace murenta
