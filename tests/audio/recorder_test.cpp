/*
 * Drives a recorder over a fake sound layer, with no sound card or real stream. A test picks the
 * devices, starts the recorder and pushes raw buffers in through the fake; they arrive interleaved
 * at the device's own rate and come out as 16 kHz mono samples, voice timings and level events.
 * Stopping then hands back the count and duration and leaves the samples as the last recording.
 * The later tests take a watch on a running recording and pass it to the silence watcher, whose
 * request to stop must hold for that recording alone. Times are derived from the amount of audio
 * delivered, not from the clock, so a minute of speech passes in an instant.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_device.h"
#include "support/recording_event_sink.h"
#include "vad/silence_watcher.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using Device = FakeAudioDevices::Device;

// Gives each test a fresh recorder, event sink and fake device list. Unless a test picks another
// device, buffers are stereo at 48 kHz: 960 values are 480 frames, or 10 ms, and become 160
// samples at 16 kHz.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The position in this list is the id that the tests compare with last_stream_device().
        // The list holds two devices of one name and one without a name on purpose, for the lookup
        // by name.
        devices->set_devices({
            Device{"Microfone USB", StreamConfig{48000, 2, SampleFormat::F32}, {}},
            Device{"Headset", StreamConfig{44100, 1, SampleFormat::I16}, {}},
            Device{std::nullopt, StreamConfig{16000, 1, SampleFormat::F32}, {}},
            Device{"Microfone USB", StreamConfig{16000, 1, SampleFormat::F32}, {}},
        });
        devices->set_default_device(0);
    }

    // The last argument becomes the voice threshold of the recording. It differs from the idle
    // default of 0.008.
    Result<void> start(std::optional<std::string> name = std::nullopt, bool meter_only = false) {
        return recorder.start(events, name, meter_only, 1.0f, 0.0077f);
    }

    std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
    testing::RecordingEventSink events;
    // Declared last so that it is destroyed first: several tests end while still recording, and
    // the sink and the devices must outlive the running stream.
    Recorder recorder{devices};
};

TEST_F(RecorderTest, NewRecorderIsIdleWithDefaults) {
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(recorder.last_recording().has_value());
    // A snapshot: later buffers do not change it, so tests call live_vad() again after a delivery.
    // Its stop flag is a shared pointer and stays live.
    const LiveVadState vad = recorder.live_vad();
    EXPECT_EQ(vad.threshold, 0.008f);
    EXPECT_EQ(vad.silence_limit_ms, 2000u);
    EXPECT_EQ(vad.min_speech_ms, 300u);
    EXPECT_EQ(vad.max_duration_ms, 60000u);
    EXPECT_FALSE(vad.stop_flag->load());
    EXPECT_EQ(recorder.peak(), 0.0f);
    EXPECT_EQ(recorder.callback_count(), 0u);
}

// The refused start must build no second stream and leave the first one's buffer alone: 10 ms
// before it and 10 ms after it add up to 160 + 160 = 320 samples.
TEST_F(RecorderTest, SecondStartFailsAndTheRunningRecordingGoesOn) {
    ASSERT_TRUE(start());
    const std::vector<float> buffer(960, 0.2f);
    ASSERT_TRUE(devices->deliver(buffer));
    const auto second = start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "já está gravando");
    EXPECT_EQ(devices->streams_built(), 1);
    EXPECT_TRUE(devices->deliver(buffer));
    auto info = recorder.stop();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, 320u);
}

// A stop without a recording is an error, not an empty result. Before the first recording there is
// no last recording at all; afterwards a failed stop must leave the stored one as it was.
TEST_F(RecorderTest, StopWhileIdleFailsAndKeepsTheLastRecording) {
    auto idle = recorder.stop();
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "não está gravando");
    EXPECT_FALSE(recorder.last_recording().has_value());

    ASSERT_TRUE(start());
    devices->deliver(std::vector<float>(96, 0.1f));
    ASSERT_TRUE(recorder.stop());
    const auto kept = recorder.last_recording();
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(recorder.stop());
    EXPECT_EQ(recorder.last_recording(), kept);
}

TEST_F(RecorderTest, StopBeforeAnyCallbackReportsNothingRecorded) {
    ASSERT_TRUE(start());
    ::testing::internal::CaptureStdout();
    // The capture begins after the start has logged its own lines, so the text holds the stop's
    // line alone.
    auto info = recorder.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, 0u);
    EXPECT_EQ(info->duration_secs, 0.0f);
    EXPECT_EQ(out,
              "[murenta] gravação finalizada: 0 amostras, 0.00s, pico de sinal: 0.000 (0.0\u20131.0), callbacks: 0\n");
    // A whole number of seconds keeps its decimal point in the JSON, 0.0 and not 0.
    EXPECT_EQ(recording_info_json(*info), "{\"samples\":0,\"durationSecs\":0.0}");
    EXPECT_FALSE(devices->stream_running());
    EXPECT_EQ(devices->streams_closed(), 1);
}

// The log gives the native rate and channels of the device, not the 16 kHz mono of the result. The
// name must lead to the second entry even though the first is the default.
TEST_F(RecorderTest, StartLogsTheStreamAndTheDevice) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start(std::string("Headset")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[murenta] abrindo stream: rate=44100, channels=1, format=I16\n"
              "[murenta] gravação iniciada (dispositivo: Headset, taxa nativa: 44100 Hz, canais: 1)\n");
    EXPECT_EQ(devices->last_stream_device(), 1u);
    ASSERT_TRUE(devices->last_stream_config());
    EXPECT_EQ(devices->last_stream_config()->format, SampleFormat::I16);
}

TEST_F(RecorderTest, RecordsAndReportsCountAndDuration) {
    ASSERT_TRUE(start());
    const std::vector<float> ten_ms(960, 0.3f);  // stereo at 48 kHz
    // Ten buffers of 480 frames are 4800 frames, or 100 ms at 48 kHz. At 16 kHz that is 1600
    // samples, and 1600 / 16000 gives the 0.1 s below.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(devices->deliver(ten_ms));
    ::testing::internal::CaptureStdout();
    auto info = recorder.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, 1600u);
    EXPECT_EQ(info->duration_secs, 0.1f);
    EXPECT_EQ(recording_info_json(*info), "{\"samples\":1600,\"durationSecs\":0.1}");
    EXPECT_EQ(recorder.last_recording()->size(), 1600u);
    EXPECT_EQ(recorder.last_recording()->front(), 0.0f);
    EXPECT_EQ(out, "[murenta] gravação finalizada: 1600 amostras, 0.10s, pico de sinal: 1.000 (0.0\u20131.0), callbacks: 0\n");
    // The voice timings stay readable after the stop; the next start is what clears them.
    EXPECT_EQ(recorder.live_vad().elapsed_ms, 100u);
    EXPECT_FALSE(events.events_named("audio-level").empty());
}

// Metering runs the level and voice measurements but keeps no samples. The last recording is then
// present and empty, which differs from the absent one of a new recorder.
TEST_F(RecorderTest, MeterOnlyLeavesAnEmptyLastRecording) {
    ASSERT_TRUE(start(std::string("Headset"), /*meter_only=*/true));
    // 4410 mono frames at 44100 Hz are 100 ms, hence speech_ms of 100 and one level event. The
    // value 12000 / 32768 is about 0.37, above the 0.3 asked of the peak.
    const std::vector<std::int16_t> loud(4410, 12000);
    ASSERT_TRUE(devices->deliver(loud));
    auto info = recorder.stop();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, 0u);
    ASSERT_TRUE(recorder.last_recording().has_value());
    EXPECT_TRUE(recorder.last_recording()->empty());
    EXPECT_GT(recorder.peak(), 0.3f);
    EXPECT_EQ(recorder.live_vad().speech_ms, 100u);
    EXPECT_EQ(events.events_named("audio-level").size(), 1u);
}

// No trimming and no case folding. An empty name is looked up like any other and fails; only an
// absent one means the default device.
TEST_F(RecorderTest, DeviceNamesMatchByteForByte) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::uint32_t> opened;  // device id, or the error below
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, 0u, ""},
        {"Microfone USB", 0u, ""},  // the first of two with this name
        {"Headset", 1u, ""},
        {"headset", std::nullopt, "dispositivo de entrada não encontrado: headset"},
        {"Headset ", std::nullopt, "dispositivo de entrada não encontrado: Headset "},
        {"", std::nullopt, "dispositivo de entrada não encontrado: "},
    };
    for (const Case& c : cases) {
        auto started = start(c.name);
        if (c.opened) {
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(devices->last_stream_device(), c.opened);
            // The recorder is shared by all cases: without this stop the next start would fail as
            // already recording.
            ASSERT_TRUE(recorder.stop());
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.error);
            EXPECT_FALSE(recorder.is_recording());
        }
    }
}

TEST_F(RecorderTest, NoDefaultDevice) {
    devices->set_default_device(std::nullopt);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "nenhum dispositivo de entrada encontrado");
    EXPECT_EQ(devices->streams_built(), 0);
}

// The default device stays listed with nothing behind it: by name or not,
// the start says there is no input device. Another device that fails, or the
// default one that fails while a source is there, keeps the layer's text.
TEST_F(RecorderTest, ADefaultDeviceWithNoSourceBehindItIsNoInputDevice) {
    // The trailing false says that no source is behind the device; the error text is what the
    // layer answers when asked for its configuration.
    const auto empty_bridge = [](const char* name) {
        return Device{name, {}, std::string("PortAudio: Sample format not supported"), false};
    };
    devices->set_devices({empty_bridge("default"), empty_bridge("pulse"),
                          Device{"Headset", {}, std::string("PortAudio: Device unavailable"), true}});
    struct Case {
        std::optional<std::size_t> system_default;
        std::optional<std::string> name;
        std::string error;
    };
    // The translation needs both conditions. "pulse" has no source either, but it is not the
    // system default here, so its text stays; the headset is the default in the last two cases but
    // has a source.
    const Case cases[] = {
        {0, std::nullopt, "nenhum dispositivo de entrada encontrado"},
        {0, "default", "nenhum dispositivo de entrada encontrado"},
        {0, "pulse", "PortAudio: Sample format not supported"},
        {2, std::nullopt, "PortAudio: Device unavailable"},
        {2, "Headset", "PortAudio: Device unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("(sem nome)"));
        devices->set_default_device(c.system_default);
        // A start for the meter alone must report the same error as a real recording.
        for (bool meter_only : {false, true}) {
            auto started = start(c.name, meter_only);
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.error);
            EXPECT_FALSE(recorder.is_recording());
        }
    }
    // All these starts fail on the configuration, before a stream is asked for.
    EXPECT_EQ(devices->streams_built(), 0);

    // The source can also go between the configuration and the stream.
    devices->set_devices({Device{"default", StreamConfig{48000, 2, SampleFormat::F32}, {}, false}});
    // This device has a valid configuration, so the start gets as far as building the stream, and
    // then, with that error cleared, as far as starting it. Both failures must give the same
    // message as a missing configuration.
    devices->set_default_device(0);
    devices->set_build_error("PortAudio: Invalid device");
    EXPECT_EQ(start().error(), "nenhum dispositivo de entrada encontrado");
    devices->set_build_error(std::nullopt);
    devices->set_start_error("PortAudio: Unanticipated host error");
    EXPECT_EQ(start().error(), "nenhum dispositivo de entrada encontrado");
    EXPECT_FALSE(recorder.is_recording());
}

// Walks the start through its steps: listing, building, starting, reading the configuration. Each
// error is cleared before the next is set, or the earlier step would hide the later one.
TEST_F(RecorderTest, LayerErrorsPassThroughUnchangedAndLeaveItIdle) {
    devices->set_list_error("falha ao listar");
    // The start is by name because the lookup of a name is what needs the list.
    EXPECT_EQ(start(std::string("Headset")).error(), "falha ao listar");
    devices->set_list_error(std::nullopt);

    devices->set_build_error("falha ao criar");
    EXPECT_EQ(start().error(), "falha ao criar");
    devices->set_build_error(std::nullopt);

    devices->set_start_error("falha ao iniciar");
    EXPECT_EQ(start().error(), "falha ao iniciar");
    // A stream that was built but would not start must still be closed. The failed build before it
    // produced none, so the count is 1.
    EXPECT_EQ(devices->streams_closed(), 1);
    devices->set_start_error(std::nullopt);
    EXPECT_FALSE(recorder.is_recording());

    devices->set_devices({Device{"Quebrado", {}, std::string("sem configuração")}});
    devices->set_default_device(0);
    EXPECT_EQ(start().error(), "sem configuração");

    EXPECT_FALSE(recorder.is_recording());
    // After all these failures a usable device must start at once: no failed attempt may leave the
    // recorder marked as busy.
    devices->set_devices(
        {Device{"Microfone USB", StreamConfig{48000, 2, SampleFormat::F32}, {}}});
    EXPECT_TRUE(start());
}

TEST_F(RecorderTest, UnusableConfigurationsAreRefused) {
    struct Case {
        StreamConfig config;
        std::string error;
    };
    const Case cases[] = {
        {{48000, 0, SampleFormat::F32}, "o dispositivo de entrada informou uma configuração inválida (taxa: 48000 Hz, canais: 0)"},
        {{99, 1, SampleFormat::F32}, "o dispositivo de entrada informou uma configuração inválida (taxa: 99 Hz, canais: 1)"},
        {{0, 2, SampleFormat::I16}, "o dispositivo de entrada informou uma configuração inválida (taxa: 0 Hz, canais: 2)"},
    };
    for (const Case& c : cases) {
        devices->set_devices({Device{"Estranho", c.config, {}}});
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        // The configuration is refused before it reaches the layer, so the count stays at 0
        // through the whole loop.
        EXPECT_EQ(devices->streams_built(), 0);
    }
    // 100 Hz is accepted where 99 Hz was not. Three mono frames at that rate last 30 ms.
    devices->set_devices({Device{"Lento", {100, 1, SampleFormat::F32}, {}}});
    ASSERT_TRUE(start());
    devices->deliver(std::vector<float>(3, 0.5f));
    EXPECT_EQ(recorder.live_vad().elapsed_ms, 30u);
}

// The flag must be a new object, not the old one set back to false: a watcher of the earlier
// recording may still hold it, and a shared flag would carry requests between recordings.
TEST_F(RecorderTest, EveryStartResetsTheVoiceStateWithANewStopFlag) {
    ASSERT_TRUE(start());
    const auto first_flag = recorder.live_vad().stop_flag;
    devices->deliver(std::vector<float>(96000, 0.4f));  // 1 s of speech
    EXPECT_EQ(recorder.live_vad().speech_ms, 1000u);
    ASSERT_TRUE(recorder.stop());
    EXPECT_TRUE(recorder.had_speech());  // stop leaves it for the dictation stop

    ASSERT_TRUE(recorder.start(events, std::nullopt, false, 2.0f, 0.03f));
    const LiveVadState vad = recorder.live_vad();
    EXPECT_NE(vad.stop_flag, first_flag);
    EXPECT_FALSE(vad.stop_flag->load());
    EXPECT_EQ(vad.threshold, 0.03f);
    EXPECT_EQ(vad.speech_ms, 0u);
    EXPECT_EQ(vad.elapsed_ms, 0u);
    EXPECT_FALSE(vad.speech_started);
    EXPECT_EQ(recorder.peak(), 0.0f);
    EXPECT_EQ(recorder.callback_count(), 0u);
}

// An error of the stream is only logged. The recording goes on until someone stops it, and its
// samples are kept.
TEST_F(RecorderTest, StreamErrorsGoToStandardErrorOnly) {
    ASSERT_TRUE(start());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(devices->report_stream_error("dispositivo desconectado"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[murenta] erro no stream de áudio: dispositivo desconectado\n");
    EXPECT_TRUE(recorder.is_recording());
}

// The recorder's destructor has to close a running stream itself, as no stop is called here.
TEST_F(RecorderTest, DestroyingARecordingRecorderClosesTheStream) {
    {
        Recorder local(devices);
        ASSERT_TRUE(local.start(events, std::nullopt, false, 1.0f, 0.01f));
        EXPECT_TRUE(devices->stream_running());
    }
    EXPECT_FALSE(devices->stream_running());
    EXPECT_EQ(devices->streams_closed(), 1);
}

TEST_F(RecorderTest, StopWhileBuffersArriveOnAnotherThread) {
    // The owner stops under its own lock while the capture thread is busy;
    // the callback takes none of the owner's locks, so the stop completes.
    std::mutex recorder_lock;
    ASSERT_TRUE(start());
    std::atomic<bool> go{true};
    std::atomic<int> delivered{0};
    std::thread capture([&] {
        const std::vector<float> buffer(960, 0.2f);
        while (go.load())
            if (devices->deliver(buffer)) delivered.fetch_add(1);
    });
    while (delivered.load() < 20) std::this_thread::yield();
    // A placeholder failure, so that the result can be assigned inside the lock's scope and read
    // after it.
    Result<RecordingInfo> info = fail("");
    {
        std::lock_guard guard(recorder_lock);
        info = recorder.stop();
    }
    // Cleared only after the stop, so that buffers keep coming while it runs. The thread is joined
    // before the first assertion that could leave the test early.
    go.store(false);
    capture.join();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, recorder.last_recording()->size());
    EXPECT_GE(info->samples, 20u * 160u);
}

// ---- the silence watcher of each recording ----------------------------------

TEST_F(RecorderTest, SilenceAfterSpeechAsksTheWatcherToStop) {
    ASSERT_TRUE(start());
    const RecordingWatch watch = recorder.watch();
    devices->deliver(std::vector<float>(96000, 0.4f));    // 1 s of speech
    // Two seconds of silence reach the default limit of 2000 ms exactly.
    devices->deliver(std::vector<float>(96000 * 2, 0.0f));  // 2 s of silence
    EXPECT_TRUE(watch.wants_stop());

    int stops = 0;
    ::testing::internal::CaptureStdout();
    // The request is already there, so the watcher calls back once and returns on the test's own
    // thread. The callback here only counts, which is why the recording is still current
    // afterwards.
    run_silence_watcher(watch, [&] { ++stops; }, 1ms);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[murenta] VAD: silêncio detectado, parando gravação automaticamente\n");
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(recorder.is_current(watch));
}

// A minute of speech without a pause: the length limit ends it, and the log
// says so rather than speaking of silence.
TEST_F(RecorderTest, TheLengthLimitAsksTheWatcherToStopAndIsNamedInTheLog) {
    ASSERT_TRUE(start());
    const RecordingWatch watch = recorder.watch();
    const std::vector<float> second(96000, 0.4f);  // 1 s at 48 kHz, two channels
    // 59 s stay under the limit of 60000 ms; the next second reaches it. The whole minute is kept:
    // 60 × 16000 = 960000 samples.
    for (int i = 0; i < 59; ++i) devices->deliver(second);
    EXPECT_FALSE(watch.wants_stop());
    devices->deliver(second);
    EXPECT_TRUE(watch.wants_stop());

    int stops = 0;
    ::testing::internal::CaptureStdout();
    run_silence_watcher(watch, [&] { ++stops; }, 1ms);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[murenta] VAD: duração máxima atingida, parando gravação automaticamente\n");
    EXPECT_EQ(stops, 1);
    auto info = recorder.stop();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->samples, 960000u);
}

TEST_F(RecorderTest, WatcherOfAnEarlierRecordingNeverStopsALaterOne) {
    // Within one poll: silence sets the flag, the user stops, then starts again.
    ASSERT_TRUE(start());
    const RecordingWatch old_watch = recorder.watch();
    devices->deliver(std::vector<float>(96000, 0.4f));
    devices->deliver(std::vector<float>(96000 * 2, 0.0f));
    ASSERT_TRUE(old_watch.stop_requested->load());
    ASSERT_TRUE(recorder.stop());
    ASSERT_TRUE(start());
    const RecordingWatch new_watch = recorder.watch();

    // The request was raised, yet the old watch no longer wants a stop, because its own recording
    // has ended. Starting again must not revive it, or the new recording would be cut off at once.
    EXPECT_FALSE(old_watch.wants_stop());
    EXPECT_FALSE(recorder.is_current(old_watch));
    EXPECT_TRUE(recorder.is_current(new_watch));
    int stops = 0;
    ::testing::internal::CaptureStdout();
    run_silence_watcher(old_watch, [&] { ++stops; }, 1ms);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(recorder.is_recording());
}

TEST_F(RecorderTest, WatcherEndsQuietlyWhenTheUserStops) {
    ASSERT_TRUE(start());
    const RecordingWatch watch = recorder.watch();
    int stops = 0;
    // The watcher polls every 2 ms on its own thread and must notice the stop by itself, or the
    // join below would hang. The count is a plain integer, read only after that join.
    std::thread watcher([&] { run_silence_watcher(watch, [&] { ++stops; }, 2ms); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(recorder.stop());
    watcher.join();
    EXPECT_EQ(stops, 0);
}

// A start that fails late must not mark the earlier recording as running again. While idle, even a
// watch taken just now is not current.
TEST_F(RecorderTest, FailedStartKeepsThePreviousRecordingStopped) {
    ASSERT_TRUE(start());
    const RecordingWatch watch = recorder.watch();
    ASSERT_TRUE(recorder.stop());
    devices->set_start_error("ocupado");
    ASSERT_FALSE(start());
    EXPECT_FALSE(watch.recording->load());
    EXPECT_FALSE(recorder.is_current(recorder.watch()));
}

}  // namespace
}  // namespace murenta
