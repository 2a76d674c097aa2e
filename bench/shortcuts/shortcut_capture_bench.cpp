// Key press to first captured buffer through the real shortcut path: xdotool
// presses the saved combination on a private Xvfb, the X11 grab reports it on
// the main loop, on_global_shortcut starts the dictation (target window,
// tone, Recorder on PortAudio through a private PulseAudio server), and the
// first "audio-level" marks the first buffer. Prints figures; not a test.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/portaudio_audio_device.h"
#include "platform/linux/x11_desktop.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "stt/engine.h"
#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The shell keeps the events it has received, so a count means little alone. Callers take one
// before an action and wait for it to grow.
std::size_t count_named(const murenta::FakeShell& shell, const char* name) {
    std::size_t n = 0;
    for (const auto& event : shell.events()) n += event.first == name;
    return n;
}

}  // namespace

int main() {
    using namespace murenta;
    // The process id picks a starting number from 300 to 499, so two benches started together
    // seldom try the same display.
    int number = 300 + static_cast<int>(getpid() % 200);
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const std::string display = ":" + std::to_string(number);
    testing::ChildProcess server({"/usr/bin/Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    Display* probe = nullptr;
    for (int i = 0; i < 100 && !probe; ++i) {
        std::this_thread::sleep_for(50ms);
        probe = XOpenDisplay(display.c_str());
    }
    if (!probe) {
        std::printf("no X server\n");
        return 1;
    }
    // The probe has shown that the server answers and is not needed further; the keys come from
    // xdotool.
    XCloseDisplay(probe);
    // Must precede gtk_init_check and the X11 services below, which are to find the private server
    // and not the user's desktop.
    setenv("DISPLAY", display.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return 1;

    // An optional lets the server be started inside the try block and still live until the end of
    // main.
    std::optional<testing::PrivatePulseServer> pulse;
    try {
        pulse.emplace();
    } catch (const std::exception& e) {
        std::printf("cannot start the private PulseAudio server: %s\n", e.what());
        return 1;
    }

    const fs::path dir = fs::temp_directory_path() / ("murenta-bench-" + std::to_string(getpid()));
    FakeShell shell;
    PlatformServices services;
    services.audio_devices = make_portaudio_audio_devices();
    services.global_shortcuts = make_x11_global_shortcuts();
    services.window_system = make_x11_window_system();
    App app(shell, std::move(services), [dir]() -> Result<fs::path> { return dir; });
    // The objects the dictation works with are registered before the shortcut, so a press cannot
    // arrive while one of them is absent. They are looked up by type, as the loop below does with
    // Settings.
    app.state().manage(std::make_shared<Guarded<Recorder>>(app.audio_devices()));
    app.state().manage(std::make_shared<Guarded<SttEngine>>());
    app.state().manage(std::make_shared<Guarded<InjectionTarget>>());
    app.state().manage(std::make_shared<Guarded<Settings>>());
    auto db = Db::open(dir);
    if (!db) return 1;
    app.state().manage(std::make_shared<Guarded<Db>>(std::move(*db)));

    // Empty means that no press has been reported in the current trial, which a plain time point
    // could not express.
    std::optional<Clock::time_point> pressed_at;
    std::optional<Clock::time_point> started_at;
    const Hotkey hotkey{true, true, false, false, "Space"};
    // The clock is read on both sides of on_global_shortcut, so the time the handler takes to
    // start a dictation can be told apart from the wait for the first buffer. Releases go through
    // too, as they end the recording, but set no time.
    if (!app.global_shortcuts().register_hotkey(hotkey, [&](ShortcutState state) {
            if (state == ShortcutState::pressed) pressed_at = Clock::now();
            on_global_shortcut(app, state);
            if (state == ShortcutState::pressed) started_at = Clock::now();
        })) {
        std::printf("cannot register the shortcut\n");
        return 1;
    }

    // Besides the GTK loop it runs the tasks posted to the fake shell, which nothing else here
    // does; without that, work handed to the main thread would wait for ever. done() is asked once
    // more at the end, so a condition met in the last round before the timeout still counts.
    auto pump = [&](auto done, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!done() && Clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            shell.run_posted();
            std::this_thread::sleep_for(100us);
        }
        return done();
    };
    // "keydown" leaves the combination held after xdotool has exited, until a second call with
    // "keyup" lets it go. Each call starts a process and waits up to 5 s for it.
    auto xdotool = [&](const char* action) {
        testing::ChildProcess tool({"/usr/bin/xdotool", action, "ctrl+alt+space"}, {{"DISPLAY", display}});
        (void)tool.wait_for_exit(5s);
    };

    app.audio_devices()->warm_up();  // as start-up does, ahead of the first dictation
    // freopen closes the descriptor behind stdout, so a duplicate is taken first to have the real
    // output to go back to.
    const int saved_stdout = dup(STDOUT_FILENO);
    std::freopen("/dev/null", "w", stdout);  // the program's log lines
    struct Figures {
        std::string label;
        std::vector<double> from_event;
        std::vector<double> handler;
        std::vector<double> from_keydown;
    };
    struct Config {
        const char* source;
        const char* label;
        bool tone;
    };
    std::vector<Figures> all;
    // The first two rows differ in the tone alone, the first and third in the source alone, so
    // each comparison shows the effect of one thing.
    for (const Config config : {Config{"murenta_sine", "live source (sine), start tone on", true},
                                Config{"murenta_sine", "live source (sine), no tone", false},
                                Config{"murenta_sink.monitor", "idle null-sink monitor, start tone on", true}}) {
        pulse->run(std::string("pactl set-default-source ") + config.source);
        // The lock is held for this statement only, so the dictation can take it when the shortcut
        // fires.
        app.state().get<Settings>()->lock()->sound_feedback = config.tone;
        Figures figures{config.label, {}, {}, {}};
        for (int trial = 0; trial < 10; ++trial) {
            // Both counts are taken before the key goes down, so buffers and stops from earlier
            // trials cannot satisfy the waits below.
            const std::size_t levels = count_named(shell, "audio-level");
            const std::size_t stops = count_named(shell, "recording-stopped");
            // Clears the previous trial's times; otherwise a press that never arrives would be
            // measured from an old one.
            pressed_at.reset();
            started_at.reset();
            const auto keydown = Clock::now();
            // xdotool is waited for, and the main thread must keep the loop running meanwhile to
            // receive the press, so the call gets a thread of its own.
            std::thread([&] { xdotool("keydown"); }).detach();
            const bool got = pump([&] { return count_named(shell, "audio-level") > levels; }, 3s);
            const auto first = Clock::now();
            // All three figures are recorded or none, so their lists stay equally long.
            if (got && pressed_at && started_at) {
                // With keydown at 0 ms, the press reported at 30, the handler back at 42 and the
                // first buffer at 65, the figures are 35, 12 and 65 ms. The last one includes
                // starting the xdotool process.
                figures.from_event.push_back(ms(*pressed_at, first));
                figures.handler.push_back(ms(*pressed_at, *started_at));
                figures.from_keydown.push_back(ms(keydown, first));
            }
            // Called on the main thread, so the release waits in the X connection until the next
            // pump handles it.
            xdotool("keyup");
            // The recording has to be over before the next trial, or the next press would meet a
            // dictation still under way.
            pump([&] { return count_named(shell, "recording-stopped") > stops; }, 3s);
            // Lets the background work that follows the stop finish, so it does not compete with
            // the next measurement. The 200 ms after it run whatever those workers posted to the
            // main thread.
            app.workers().wait_idle();
            pump([] { return false; }, 200ms);
        }
        all.push_back(std::move(figures));
    }
    // Empties the buffered log lines into /dev/null before the real output is put back.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    auto report = [](const char* what, std::vector<double> v) {
        // A configuration in which no trial got a buffer is reported as such, since the minimum
        // and maximum need at least one value.
        if (v.empty()) {
            std::printf("  %-38s no buffer arrived\n", what);
            return;
        }
        std::sort(v.begin(), v.end());
        std::printf("  %-38s min %6.1f  median %6.1f  max %6.1f ms (%zu runs)\n", what, v.front(),
                     v[v.size() / 2], v.back(), v.size());
    };
    std::printf("key press to first captured buffer through the X11 shortcut (goal: under 50 ms)\n");
    for (const auto& figures : all) {
        std::printf("%s:\n", figures.label.c_str());
        report("press event -> first buffer", figures.from_event);
        report("press event -> handler returned", figures.handler);
        report("xdotool keydown start -> first buffer", figures.from_keydown);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::fflush(stdout);
    _exit(0);  // detached tone players may still run
}
