// A machine without a microphone, made for real: the private PulseAudio
// server with every source unloaded, or gone. The system's default capture
// device is a bridge to the server that PortAudio lists either way; a start
// on it says that there is no input device, in our words, while a device that
// is there but fails keeps the audio layer's own text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "platform/linux/portaudio_audio_device.h"
#include "support/patience.h"
#include "support/recording_event_sink.h"
#include "vad/vad.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseServer;

constexpr const char* kNoInput = "nenhum dispositivo de entrada encontrado";

// Unloads what gives the server its sources: the null sink (whose monitor is
// the default source) and the sine source.
void unload_every_source(const PrivatePulseServer& server) {
    ASSERT_EQ(server.run("pactl unload-module module-sine-source && pactl unload-module module-null-sink"), 0)
        << server.log();
    ASSERT_EQ(server.run("test -z \"$(pactl list short sources)\""), 0) << "a source is left";
}

// Asks the server to end and waits until it no longer answers.
void stop_server(const PrivatePulseServer& server) {
    (void)server.run("pactl exit >/dev/null 2>&1");
    const bool gone = testing::eventually([&] { return server.run("pactl info >/dev/null 2>&1") != 0; }, 10s, 20ms);
    ASSERT_TRUE(gone) << "the sound server still answers";
}

struct NoSourceCase {
    const char* name;
    void (*take_away)(const PrivatePulseServer&);
    bool after_first_use;  // the audio layer had already started and listed the devices
};

TEST(NoCaptureSource, AStartOnTheDefaultDeviceSaysThatThereIsNoInputDevice) {
    const NoSourceCase cases[] = {
        {"sources unloaded before the layer starts", unload_every_source, false},
        {"sources unloaded while the layer runs", unload_every_source, true},
        {"server gone before the layer starts", stop_server, false},
        {"server gone while the layer runs", stop_server, true},
    };
    for (const NoSourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrivatePulseServer server;
        auto devices = make_portaudio_audio_devices();
        testing::RecordingEventSink events;
        Recorder recorder(devices);
        const float threshold = vad_threshold_from_sensitivity(0.85f);
        if (c.after_first_use) {
            // A recording that works first: the layer is up and knows the devices.
            auto started = recorder.start(events, std::nullopt, false, 1.0f, threshold);
            ASSERT_TRUE(started) << started.error();
            ASSERT_TRUE(recorder.stop());
        }
        c.take_away(server);
        if (::testing::Test::HasFatalFailure()) return;

        ::testing::internal::CaptureStdout();
        auto started = recorder.start(events, std::nullopt, false, 1.0f, threshold);
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(started) << log;
        EXPECT_EQ(started.error(), kNoInput);
        // The home page's microphone test names the device that the list
        // marked as the default (meter only); it says the same.
        const auto system_default = devices->default_input_device();
        if (system_default) {
            ASSERT_TRUE(system_default->name);
            auto meter = recorder.start(events, system_default->name, true, 1.0f, threshold);
            ASSERT_FALSE(meter);
            EXPECT_EQ(meter.error(), kNoInput);
        }
        EXPECT_FALSE(recorder.is_recording());
    }
}

}  // namespace
}  // namespace murenta
