// The start and stop of a dictation through the shortcut handler, in both
// modes, on the fake audio layer and desktop; the overlay's timers; and one
// paste at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/recorder.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "injector/injector.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_shell.h"
#include "settings/settings.h"
#include "shortcuts/dictation.h"
#include "shortcuts/overlay.h"
#include "shortcuts/shortcuts.h"
#include "stt/engine.h"
#include "support/manual_scheduler.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mono samples at 16000 per second, the rate of the fake microphone set up in Control, so the
// lengths in the tests can be read straight from the events: tone(0.5f, ...) gives 8000 samples
// and tone(1.0f, ...) 16000.
std::vector<float> tone(float seconds, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return samples;
}

// How many lines of the log tell why the watcher stopped a recording.
std::size_t count_of_vad_lines(const std::string& log) {
    std::size_t count = 0;
    // The search goes on one character past the start of the last hit, so each prefix counts once
    // and the loop ends at npos. The line about a discarded recording without speech carries the
    // same prefix and would count too.
    for (auto at = log.find("[murenta] VAD: "); at != std::string::npos; at = log.find("[murenta] VAD: ", at + 1))
        ++count;
    return count;
}

// The log without the Recorder's own lines.
std::string control_lines(const std::string& log) {
    std::string out;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        // The newline stays with its line, so the kept lines join up again exactly as they were
        // printed. A last line without one is taken to the end of the log, and `at` then ends the
        // loop.
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? log.size() : end + 1;
        if (line.starts_with("[murenta] abrindo stream") || line.starts_with("[murenta] gravação iniciada") ||
            line.starts_with("[murenta] gravação finalizada"))
            continue;
        out += line;
    }
    return out;
}

// An App on fakes, with the state that the shortcut handler needs. The raw pointers are borrowed:
// the App's services own those fakes, so they hold only while `app` lives. `app` is declared last
// and so destroyed first, before the shell, the devices and the directory of its database.
struct Control {
    murenta::testing::TempDir home;
    FakeShell shell;
    // Taken from `shell` during member initialisation, so it must stay declared after it.
    FakeShellWindow& overlay = shell.add_window("overlay");
    std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
    FakeWindowSystem* windows = nullptr;
    FakeClipboard* clipboard = nullptr;
    murenta::testing::ManualScheduler* scheduler = nullptr;
    std::unique_ptr<App> app;

    explicit Control(std::string mode = "ptt") {
        // The device has the format of tone(), so one second delivered shows up as 16000 samples
        // in recording-stopped.
        devices->set_devices({FakeAudioDevices::Device{"Microfone", StreamConfig{16000, 1, SampleFormat::F32}, {}}});
        devices->set_default_device(0);
        PlatformServices services;
        services.audio_devices = devices;
        services.key_protector = std::make_unique<murenta::testing::FakeKeyProtector>();
        auto win = std::make_unique<FakeWindowSystem>();
        // The pointer is taken before the move, which leaves `win` empty; the clipboard and the
        // scheduler below follow the same order.
        windows = win.get();
        // The window in front when a recording starts becomes the paste target; the tests look for
        // this handle in the state and in the log.
        windows->foreground = 0x77;
        services.window_system = std::move(win);
        auto clip = std::make_unique<FakeClipboard>();
        clipboard = clip.get();
        // Gives each Ctrl+V a reader. Without it the pasted text would stay unread on the
        // clipboard.
        windows->target_reads = clipboard;
        services.clipboard = std::move(clip);
        auto timers = std::make_unique<murenta::testing::ManualScheduler>();
        scheduler = timers.get();
        services.scheduler = std::move(timers);
        app = std::make_unique<App>(shell, std::move(services), [dir = home.path() / "d"]() -> Result<fs::path> { return dir; });
        auto& state = app->state();
        // The Recorder shares the devices given to the services, so a test delivers sound, sets a
        // start error and counts the played tones on one object.
        state.manage(std::make_shared<Guarded<Recorder>>(devices));
        state.manage(std::make_shared<Guarded<SttEngine>>());
        state.manage(std::make_shared<Guarded<InjectionTarget>>());
        Settings settings;
        settings.record_mode = std::move(mode);
        state.manage(std::make_shared<Guarded<Settings>>(settings));
        auto db = Db::open(home.path() / "d");
        EXPECT_TRUE(db);
        state.manage(std::make_shared<Guarded<Db>>(std::move(*db)));
    }

    bool recording() { return app->state().get<Recorder>()->lock()->is_recording(); }

    // The events other than the meter's, as "name payload".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell.events())
            if (name != "audio-level") out.push_back(name + " " + payload);
        return out;
    }

    // A release comes from the shortcut service's own thread.
    void release_from_watcher() {
        // The join means the handler has returned, not that the dictation is over: the work it
        // passed to other threads needs settle().
        std::thread([this] { on_global_shortcut(*app, ShortcutState::released); }).join();
    }

    // The order matters: the workers may post to the main thread while they finish, so the queue
    // is run after they are idle. Timers are not run here; a test fires them with the scheduler's
    // run_all().
    void settle() {
        app->workers().wait_idle();
        shell.run_posted();
    }
};

TEST(DictationControl, PushToTalkPressRecordsAndReleaseHandsTheRecordingOn) {
    Control c;
    ::testing::internal::CaptureStdout();
    on_global_shortcut(*c.app, ShortcutState::pressed);
    EXPECT_TRUE(c.recording());
    EXPECT_EQ(c.app->state().get<InjectionTarget>()->lock()->window, 0x77u);
    EXPECT_TRUE(c.devices->deliver(tone(1.0f, 0.2f)));
    c.release_from_watcher();
    c.settle();
    const std::string log = control_lines(::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(c.recording());
    EXPECT_EQ(log,
              "[murenta] atalho pressionado: iniciando gravação\n[murenta] janela alvo capturada: 0x77\n"
              "[murenta] atalho solto: finalizando gravação\n");
    // No model is installed, so the pipeline gets as far as "transcribing" and then reports the
    // failure. 16000 samples at 16 kHz make the 1.0 s. No hide appears, because the timer checked
    // below is never run.
    EXPECT_EQ(c.events(), (std::vector<std::string>{
                              "record-shortcut null",
                              R"(overlay-state {"visible":true,"state":"listening"})",
                              R"(recording-stopped {"samples":16000,"durationSecs":1.0})",
                              R"(overlay-state {"visible":true,"state":"transcribing"})",
                              R"(transcription-failed {"reason":"nenhum modelo instalado. Baixe um modelo na tela Modelos."})",
                          }));
    // The tones may still be on their way after settle(), so the test waits for both before it
    // checks that there are exactly two.
    testing::eventually([&] { return c.devices->played().size() >= 2; }, 10s);
    EXPECT_EQ(c.devices->played().size(), 2u);  // the start and the stop tone
    EXPECT_EQ(c.scheduler->delays(), (std::vector<long long>{900}));
}

TEST(DictationControl, InToggleModeTwoPressesGiveOneDictationAndTheReleaseDoesNothing) {
    Control c("toggle");
    ::testing::internal::CaptureStdout();
    on_global_shortcut(*c.app, ShortcutState::pressed);
    c.release_from_watcher();
    // Still recording after the release: in this mode only a press changes anything.
    EXPECT_TRUE(c.recording());
    on_global_shortcut(*c.app, ShortcutState::pressed);
    c.settle();
    const std::string log = control_lines(::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(c.recording());
    EXPECT_EQ(log,
              "[murenta] toggle: iniciando gravação\n[murenta] janela alvo capturada: 0x77\n"
              "[murenta] toggle: finalizando gravação\n[murenta] VAD: nenhuma fala detectada, gravação descartada\n");
    const auto events = c.events();
    // Every press sends the event, the one that stops the recording as well.
    EXPECT_EQ(std::count(events.begin(), events.end(), "record-shortcut null"), 2);
    // No sound was delivered, so the recording is dropped as one without speech instead of going
    // on to the transcription.
    EXPECT_EQ(events.back(), R"(overlay-state {"visible":true,"state":"nospeech"})");
}

TEST(DictationControl, AnyModeButToggleIsPushToTalk) {
    // Neither "toggle" nor the exact "ptt": the second press tries to start again where toggle
    // mode would stop, and the failed start leaves the first recording running for the release to
    // end.
    Control c("PTT");
    ::testing::internal::CaptureStdout();
    on_global_shortcut(*c.app, ShortcutState::pressed);
    on_global_shortcut(*c.app, ShortcutState::pressed);  // a second start fails inside
    c.release_from_watcher();
    c.settle();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[murenta] falha ao iniciar gravação: já está gravando\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[murenta] atalho solto: finalizando gravação\n"), std::string::npos);
    EXPECT_FALSE(c.recording());
}

TEST(DictationControl, AFailedStartShowsTheErrorAndHidesItLater) {
    Control c;
    c.devices->set_start_error("dispositivo ocupado");
    ::testing::internal::CaptureStdout();
    begin_recording(*c.app);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[murenta] falha ao iniciar gravação: "), std::string::npos) << log;
    // begin_recording is called without the handler, so there is no record-shortcut event, and
    // "listening" is never shown for a start that failed.
    EXPECT_EQ(c.events(), (std::vector<std::string>{R"(overlay-state {"visible":true,"state":"error"})"}));
    EXPECT_EQ(c.scheduler->delays(), (std::vector<long long>{1400}));
    c.scheduler->run_all();
    // The timer only posts the hide to the main thread, so the queue has to run after run_all().
    c.shell.run_posted();
    EXPECT_EQ(c.events().back(), R"(overlay-state {"visible":false,"state":"idle"})");
    EXPECT_EQ(c.overlay.calls, (std::vector<std::string>{"move", "show", "hide"}));
    testing::eventually([&] { return !c.devices->played().empty(); }, 10s);
    EXPECT_EQ(c.devices->played().size(), 1u);  // the start tone sounds all the same
}

TEST(DictationControl, AStopWhileNothingRecordsDoesNothing) {
    Control c;
    ::testing::internal::CaptureStdout();
    stop_and_transcribe(*c.app);
    toggle_recording_now(*c.app);  // starts
    toggle_recording_now(*c.app);  // stops at once: nothing recorded
    c.settle();
    const std::string log = ::testing::internal::GetCapturedStdout();
    const auto events = c.events();
    ASSERT_GE(events.size(), 3u);
    // The first event belongs to the toggle, which shows that the stop before it sent none.
    EXPECT_EQ(events[0], R"(overlay-state {"visible":true,"state":"listening"})");
    EXPECT_EQ(events[1], R"(recording-stopped {"samples":0,"durationSecs":0.0})");
}

// The watcher hands its stop to the main thread, and its log says what ended
// the recording: silence after speech, or a minute of speech without a pause
// (the length limit).
TEST(DictationControl, TheSilenceWatcherEndsTheRecordingOnTheMainThread) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> buffers;
        std::string line;
        // The payload follows from the buffers: 8000 samples of speech and 2100 * 16 = 33600 of
        // silence make 41600, or 2.6 s; 60 buffers of 16000 make 960000, or 60.0 s.
        std::string stopped;
    };
    const std::vector<float> second = tone(1.0f, 0.2f);
    const Case cases[] = {
        {"silence",
         {tone(0.5f, 0.2f), std::vector<float>(2100 * 16, 0.0f)},  // 2.1 s of silence after speech
         "[murenta] VAD: silêncio detectado, parando gravação automaticamente\n",
         R"(recording-stopped {"samples":41600,"durationSecs":2.6})"},
        {"length limit", std::vector<std::vector<float>>(60, second),
         "[murenta] VAD: duração máxima atingida, parando gravação automaticamente\n",
         R"(recording-stopped {"samples":960000,"durationSecs":60.0})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Control c;
        ::testing::internal::CaptureStdout();
        begin_recording(*c.app);
        // The queue is not served during this loop, so a stop that the watcher posts early waits
        // until every buffer is in, and the totals stay exact.
        for (const auto& buffer : k.buffers) c.devices->deliver(buffer);
        // The wait must serve the queue itself: the stop runs on this thread, and without
        // run_posted() the recording would never end.
        testing::eventually([&] {
            c.shell.run_posted();
            return !c.recording();
        }, 30s);
        c.settle();
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(c.recording());
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        // One line means one reason: the watcher did not report twice, and the recording was not
        // discarded afterwards as one without speech.
        EXPECT_EQ(count_of_vad_lines(log), 1u) << log;
        const auto events = c.events();
        EXPECT_NE(std::find(events.begin(), events.end(), k.stopped), events.end());
    }
}

TEST(OverlayControl, AHideTimerOfAnEarlierDictationLeavesANewerOverlayShown) {
    Control c;
    // The returned value stands for this one show. A hide timer carries it and acts only if no
    // later show has replaced it, so `done` is out of date once "listening" is up.
    const auto done = set_overlay_state(*c.app, "done");
    const auto listening = set_overlay_state(*c.app, "listening");  // the next dictation
    hide_overlay_after(*c.app, 1200, done);
    c.scheduler->run_all();
    c.shell.run_posted();
    EXPECT_EQ(c.events().back(), R"(overlay-state {"visible":true,"state":"listening"})");
    EXPECT_TRUE(c.overlay.is_visible());

    hide_overlay_after(*c.app, 1400, listening);  // nothing shown since: this one hides
    c.scheduler->run_all();
    c.shell.run_posted();
    EXPECT_EQ(c.events().back(), R"(overlay-state {"visible":false,"state":"idle"})");
    EXPECT_FALSE(c.overlay.is_visible());
}

// The pipeline's last show and its hide timer are one step: a "listening"
// that another thread shows while "done" goes out (the next dictation) is not
// hidden by the timer that "done" set.
TEST(OverlayControl, AShowFromAnotherThreadDuringATimedShowIsNotHiddenByItsTimer) {
    for (const auto& [state, delay] : {std::pair{"done", 1200}, {"nospeech", 1400}, {"error", 1400}}) {
        SCOPED_TRACE(state);
        Control c;
        std::thread next_dictation;
        const std::string shown = std::string(R"({"visible":true,"state":")") + state + "\"}";
        c.shell.on_emit = [&](std::string_view event, const std::string& payload) {
            // Starts the other thread once, from inside the emit of the timed show. Its own
            // "listening" has another payload and does not start a further one. The hook does not
            // join it, since that show may have to wait until the timed one is finished.
            if (event == "overlay-state" && payload == shown && !next_dictation.joinable())
                next_dictation = std::thread([&] { set_overlay_state(*c.app, "listening"); });
        };
        set_overlay_state_for(*c.app, state, delay);
        next_dictation.join();
        // After the join the thread is no longer joinable, so the same payload would make the hook
        // start another that nobody joins.
        c.shell.on_emit = nullptr;
        // A single timer: the plain "listening" show sets none.
        ASSERT_EQ(c.scheduler->delays().size(), 1u);
        EXPECT_EQ(c.scheduler->delays()[0], delay);
        c.scheduler->run_all();
        c.shell.run_posted();
        EXPECT_EQ(c.events().back(), R"(overlay-state {"visible":true,"state":"listening"})");
        EXPECT_TRUE(c.overlay.is_visible());
    }
    // Nothing shown in between: the timer hides.
    Control c;
    set_overlay_state_for(*c.app, "done", 1200);
    c.scheduler->run_all();
    c.shell.run_posted();
    EXPECT_EQ(c.events().back(), R"(overlay-state {"visible":false,"state":"idle"})");
    EXPECT_FALSE(c.overlay.is_visible());
}

TEST(OverlayControl, WithoutAnOverlayWindowOnlyTheEventIsSent) {
    FakeShell shell;
    // No services, no data directory and no window: showing and hiding must manage with the shell
    // alone, and each still sends its event.
    App app(shell, PlatformServices{}, [] { return Result<fs::path>(fail("unknown path")); });
    set_overlay_state(app, "listening");
    hide_overlay(app);
    shell.run_posted();
    EXPECT_EQ(shell.events().size(), 2u);
}

TEST(Injector, TwoPastesAtOnceDoNotInterleave) {
    Control c;
    std::atomic<int> done{0};
    std::thread first([&] {
        (void)inject_text(*c.app, "um", 0xA);
        ++done;
    });
    std::thread second([&] {
        (void)inject_text(*c.app, "dois", 0xB);
        ++done;
    });
    ::testing::internal::CaptureStdout();
    // Both pastes need work done on the main thread, so it serves the queue until they finish;
    // joining first would block for good.
    while (done < 2) {
        c.shell.run_posted();
        std::this_thread::sleep_for(1ms);
    }
    first.join();
    second.join();
    ::testing::internal::GetCapturedStdout();
    const auto calls = c.windows->calls();
    ASSERT_EQ(calls.size(), 4u);
    // Each paste is an activation followed by its "paste". Interleaved, the two activations would
    // come first and calls[1] would not be "paste".
    EXPECT_EQ(calls[1], "paste");
    EXPECT_EQ(calls[3], "paste");
    // The targets differ, so this holds whichever thread goes first.
    EXPECT_NE(calls[0], calls[2]);
}

TEST(Injector, RefusesAnEmptyTextAndNoTargetWithoutTouchingTheClipboard) {
    Control c;
    c.clipboard->preset("antes");
    // Called on the main thread with nobody serving the queue, so the refusal has to come before
    // any work is posted there.
    auto empty = inject_text(*c.app, "", 0x77);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "texto vazio");
    // Handle 0 means no target and gets the same error as a window of the program itself.
    auto none = inject_text(*c.app, "oi", 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "janela alvo pertence ao próprio Murenta");
    EXPECT_EQ(c.clipboard->text(), "antes");
    EXPECT_TRUE(c.windows->calls().empty());
    // Lowercase hex without padding, the form in which the log lines show a window.
    EXPECT_EQ(window_handle_text(0x1A2B), "0x1a2b");
    EXPECT_EQ(window_handle_text(0), "0x0");
}

}  // namespace
}  // namespace murenta
