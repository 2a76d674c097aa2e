// The recording and microphone commands on the scripted audio device.
#include <gtest/gtest.h>

#include "audio/recorder.h"
#include "commands/command_fixture.h"
#include "shortcuts/overlay.h"

namespace murenta {
namespace {

// Drives the recording, microphone test and dictation toggle commands on a scripted audio device
// that yields samples only when a test delivers them. The fixture starts without an input device,
// so most tests first call this helper for a single mono 16 kHz one. Results are checked through
// the reply, the events sent and the recorder's own state. Overlay changes are posted to the main
// loop, so a test has to call run_posted before it looks at the window.
void one_microphone(testing::CommandFixture& fixture) {
    fixture.devices().set_devices({{"Mic", {16000, 1, SampleFormat::F32}, {}}});
    fixture.devices().set_default_device(0);
}

// The events but the level meter's.
std::vector<std::string> state_events(testing::CommandFixture& fixture) {
    // Filters a local copy, so the fixture's own record stays complete. Level events would
    // otherwise make the exact lists below unpredictable.
    std::vector<std::string> events = fixture.events();
    std::erase_if(events, [](const std::string& event) { return event.starts_with("audio-level "); });
    return events;
}

// The lock is released on return, so a test can poll this while another thread is starting the
// recorder.
bool recording(testing::CommandFixture& fixture) {
    return fixture.app().state().get<Recorder>()->lock()->is_recording();
}

TEST(RecordingCommands, StartThenStopSendsTheStatesAndReportsTheRecording) {
    testing::CommandFixture fixture;
    one_microphone(fixture);
    // Stopping while idle is an error and sends no event.
    EXPECT_EQ(fixture.call("stop_recording"), "error: não está gravando");
    EXPECT_TRUE(fixture.events().empty());

    // A null device name means the default device, as does leaving the arguments out.
    EXPECT_EQ(fixture.call("start_recording", R"({"deviceName":null})"), "null");
    EXPECT_EQ(fixture.call("start_recording"), "error: já está gravando");
    // The microphone test and the recording share one recorder, so each refuses to start while the
    // other runs.
    EXPECT_EQ(fixture.call("start_mic_test"), "error: já está gravando");
    // 16000 samples of one channel at 16000 Hz make the 1.0 second reported by the stop.
    ASSERT_TRUE(fixture.devices().deliver(std::vector<float>(16000, 0.0f)));
    EXPECT_EQ(fixture.call("stop_recording"), R"({"samples":16000,"durationSecs":1.0})");
    // The state change to stopped comes before the event with the totals.
    EXPECT_EQ(state_events(fixture), (std::vector<std::string>{R"(recording-state {"state":"recording"})",
                                                          R"(recording-state {"state":"stopped"})",
                                                          R"(recording-stopped {"samples":16000,"durationSecs":1.0})"}));
    EXPECT_EQ(fixture.call("stop_recording"), "error: não está gravando");
    // The refused second stop added nothing to the three events.
    EXPECT_EQ(state_events(fixture).size(), 3u);
}

TEST(RecordingCommands, TheMicrophoneTestSendsNoStateEvents) {
    testing::CommandFixture fixture;
    one_microphone(fixture);
    EXPECT_EQ(fixture.call("stop_mic_test"), "error: não está gravando");
    EXPECT_EQ(fixture.call("start_mic_test", R"({"deviceName":"Mic"})"), "null");
    EXPECT_EQ(fixture.call("start_mic_test"), "error: já está gravando");
    EXPECT_TRUE(recording(fixture));
    // The test's stop answers "null", not the sample count that stop_recording gives.
    EXPECT_EQ(fixture.call("stop_mic_test"), "null");
    EXPECT_FALSE(recording(fixture));
    // Level events are allowed here. What must not appear is any event whose name starts with
    // "recording-".
    for (const std::string& event : fixture.events()) EXPECT_EQ(event.rfind("recording-", 0), std::string::npos);
}

TEST(RecordingCommands, DeviceFailuresArePassedOn) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("start_mic_test"), "error: nenhum dispositivo de entrada encontrado");
    one_microphone(fixture);
    // A named device that is missing is an error; the default one does not step in.
    EXPECT_EQ(fixture.call("start_recording", R"({"deviceName":"Outro"})"),
              "error: dispositivo de entrada não encontrado: Outro");
    fixture.devices().set_list_error("layer down");
    EXPECT_EQ(fixture.call("list_audio_devices"), "error: layer down");
    // A failed start sends nothing, so no listener is told of a recording that never began.
    EXPECT_TRUE(fixture.events().empty());
}

TEST(RecordingCommands, ListsWithoutADefaultDevice) {
    testing::CommandFixture fixture;
    // Two devices with the same name, to show how the default mark is placed.
    fixture.devices().set_devices({{"A", {16000, 1, SampleFormat::F32}, {}}, {"A", {16000, 1, SampleFormat::F32}, {}}});
    EXPECT_EQ(fixture.call("list_audio_devices"), R"([{"name":"A","isDefault":false},{"name":"A","isDefault":false}])");
    fixture.devices().set_default_device(1);
    // Only the second device is the default, but both are marked, since the list tells devices
    // apart by name alone.
    EXPECT_EQ(fixture.call("list_audio_devices"), R"([{"name":"A","isDefault":true},{"name":"A","isDefault":true}])");
    fixture.devices().set_devices({});
    EXPECT_EQ(fixture.call("list_audio_devices"), "[]");
}

TEST(RecordingCommands, FromAnotherThreadTheWorkRunsOnTheMainLoop) {
    testing::CommandFixture fixture;
    one_microphone(fixture);
    std::string reply;
    // The call blocks its own thread until the main loop has done the work, so this thread must
    // keep running posted work or the two would wait for ever.
    std::thread caller([&] { reply = fixture.call("start_mic_test"); });
    // The handoff waits for the main loop, which runs it here.
    while (!recording(fixture)) fixture.shell().run_posted();
    // The other thread writes reply, so it may be read only after the join.
    caller.join();
    EXPECT_EQ(reply, "null");
    EXPECT_EQ(fixture.call("stop_mic_test"), "null");
}

}  // namespace
}  // namespace murenta

namespace murenta {
namespace {

TEST(ToggleRecording, RepliesWhetherTheRecorderRecordsAfterwards) {
    testing::CommandFixture fixture;
    // A failed start is reported as "false", not as an error.
    EXPECT_EQ(fixture.call("toggle_recording"), "false");  // no input device: the start fails
    one_microphone(fixture);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fixture.call("toggle_recording"), "true");
    EXPECT_EQ(fixture.call("toggle_recording"), "false");
    // The stop leaves work to the pool, which may still print or send events. It has to finish
    // before the capture ends and the events are read.
    fixture.app().workers().wait_idle();
    (void)::testing::internal::GetCapturedStdout();
    const auto events = state_events(fixture);
    EXPECT_NE(std::find(events.begin(), events.end(), R"(overlay-state {"visible":true,"state":"listening"})"),
              events.end());
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const std::string& e) { return e.starts_with("recording-stopped "); }),
              events.end());
}

TEST(StopDuringADictation, EndsWithTheOverlayHiddenAndNothingTranscribed) {
    // Either stop command can end a recording that the dictation toggle started.
    for (const char* stop : {"stop_mic_test", "stop_recording"}) {
        testing::CommandFixture fixture;
        one_microphone(fixture);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(fixture.call("toggle_recording"), "true");
        // The overlay becomes visible only when the posted work runs.
        fixture.shell().run_posted();
        ASSERT_TRUE(fixture.shell().window("overlay")->is_visible());
        EXPECT_EQ(fixture.call("start_mic_test"), "error: já está gravando");
        // The two commands answer differently, "null" or the totals, so the check is only that
        // neither reports an error.
        EXPECT_NE(fixture.call(stop).rfind("error", 0), 0u) << stop;
        // Both the main loop and the pool are drained, so a late event or overlay change would
        // already show in the checks below.
        fixture.shell().run_posted();
        fixture.app().workers().wait_idle();
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(fixture.shell().window("overlay")->is_visible()) << stop;
        const auto events = state_events(fixture);
        ASSERT_FALSE(events.empty());
        EXPECT_NE(std::find(events.begin(), events.end(), R"(overlay-state {"visible":false,"state":"idle"})"),
                  events.end())
            << stop;
        // Neither stop hands the audio on: no transcription event of any kind is sent.
        for (const std::string& event : events) EXPECT_FALSE(event.starts_with("transcription-")) << event;
    }
}

// A microphone test or a bare recording stopped while an earlier dictation is
// still being transcribed: that dictation's overlay stays until its pipeline
// ends it.
TEST(StopOfNoDictation, LeavesAnEarlierDictationsOverlayShown) {
    // Each start is paired with its own stop, and neither pair belongs to a dictation.
    for (const auto& [start, stop] : {std::pair{"start_mic_test", "stop_mic_test"},
                                      std::pair{"start_recording", "stop_recording"}}) {
        SCOPED_TRACE(stop);
        testing::CommandFixture fixture;
        one_microphone(fixture);
        set_overlay_state(fixture.app(), "transcribing");  // as a dictation's stop leaves it
        fixture.shell().run_posted();
        ASSERT_TRUE(fixture.shell().window("overlay")->is_visible());
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(fixture.call(start), "null");
        EXPECT_NE(fixture.call(stop).rfind("error", 0), 0u);
        fixture.shell().run_posted();
        (void)::testing::internal::GetCapturedStdout();
        // The stop must not hide an overlay it did not show: the window stays up, and no idle
        // event is sent either.
        EXPECT_TRUE(fixture.shell().window("overlay")->is_visible());
        const auto events = state_events(fixture);
        EXPECT_EQ(std::find(events.begin(), events.end(), R"(overlay-state {"visible":false,"state":"idle"})"),
                  events.end());
    }
}

}  // namespace
}  // namespace murenta
