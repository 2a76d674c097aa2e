// Short presses of the shortcut on the real program: a tap stops at once, a
// storm of taps loses none, the dictation after it is its own; a microphone
// test during an earlier dictation's transcription leaves that overlay shown,
// with and without a compositor; and how long the quit takes to end.

#include <condition_variable>
#include <mutex>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}


// When the program's output first holds `text` `count` times, polled every 2 ms.
std::optional<Clock::time_point> when_logged(const Program& program, const std::string& text, std::size_t count,
                                             std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (count_of(program.log(), text) >= count) return Clock::now();
        if (Clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(EndToEnd, ShortPressesStopAtOnceAndNoPressIsLost) {
    const UserHome home = make_home(desktop(), "short-press");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    // The taps record from a microphone that has delivered nothing yet when
    // they end: the monitor of a second, idle sink, whose first block comes
    // about two seconds late (the suite's own microphone runs on silence).
    const std::string live_source = desktop().capture("pactl get-default-source");
    ASSERT_FALSE(live_source.empty());
    ASSERT_EQ(desktop().run("pactl load-module module-null-sink sink_name=murenta_idle >/dev/null && "
                            "pactl set-default-source murenta_idle.monitor"),
              0);

    // Taps of 50 to 100 ms, one at a time: the release as the program logs
    // it ("atalho solto") to the end of the recording's stop, as it logs it.
    constexpr const char* kReleased = "[murenta] atalho solto: finalizando gravação";
    constexpr const char* kStopped = "[murenta] gravação finalizada: ";
    std::vector<double> stop_ms, page_ms;
    for (int tap = 0; tap < 7; ++tap) {
        SCOPED_TRACE(tap);
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        const std::size_t stops = count_of(program.log(), kStopped);
        keys("keydown ctrl+alt+space");
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + tap * 8));
        const long long released_wall = wall_ms();
        keys("keyup ctrl+alt+space");
        const auto released = when_logged(program, kReleased, stops + 1, 10s);
        const auto stopped = when_logged(program, kStopped, stops + 1, 10s);
        ASSERT_TRUE(released && stopped) << program.log();
        stop_ms.push_back(ms_between(*released, *stopped));
        const auto in_page = wait_for_event(page, "recording-stopped", 10s);
        ASSERT_TRUE(in_page);
        page_ms.push_back(static_cast<double>(in_page->at - released_wall));
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    }
    std::sort(stop_ms.begin(), stop_ms.end());
    figure("stop of a 50-100 ms press (\"atalho solto\" to \"gravação finalizada\" in the log): median " +
           ms_text(median_of(stop_ms)) + ", min " + ms_text(stop_ms.front()) + ", max " + ms_text(stop_ms.back()) +
           "; key up to recording-stopped in the page: median " + ms_text(median_of(page_ms)));
    // Not a speed goal: a stop that waits for the sound server's first
    // buffer takes well over a second.
    EXPECT_LT(stop_ms.back(), 1000) << "a short press waited for the first audio";

    // A storm of 30 taps: every one starts a recording and stops it.
    const std::string before = program.log();
    const auto count_since = [&](const std::string& text) {
        return count_of(program.log(), text) - count_of(before, text);
    };
    for (int tap = 0; tap < 30; ++tap) {
        keys("keydown ctrl+alt+space");
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + tap % 4 * 15));
        keys("keyup ctrl+alt+space");
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(wait_until([&] { return count_since("[murenta] gravação finalizada: ") >= 30; }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_since("[murenta] atalho pressionado: iniciando gravação"), 30u) << program.log();
    EXPECT_EQ(count_since("[murenta] gravação iniciada"), 30u);
    EXPECT_EQ(count_since("[murenta] atalho solto: finalizando gravação"), 30u);
    EXPECT_EQ(count_since("[murenta] gravação finalizada: "), 30u);
    figure("storm of 30 taps: " + std::to_string(count_since("[murenta] gravação iniciada")) + " started, " +
           std::to_string(count_since("[murenta] gravação finalizada: ")) + " stopped");
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta Overlay"); }, 10s));

    // The next real dictation is a recording of its own, from its own press.
    ASSERT_EQ(desktop().run("pactl set-default-source '" + live_source.substr(0, live_source.find('\n')) + "'"), 0);
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    const auto [wav, spoken] = speech();
    const auto pressed = Clock::now();
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
    play(wav);
    std::this_thread::sleep_for(300ms);
    const auto released = Clock::now();
    keys("keyup ctrl+alt+space");
    const auto paste = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(paste) << program.log();
    EXPECT_EQ(paste->text, kPlainText);
    const auto stopped = wait_for_event(page, "recording-stopped", 5s);
    ASSERT_TRUE(stopped);
    const double recorded = stopped->payload["durationSecs"].get<double>();
    EXPECT_GT(recorded, spoken);
    EXPECT_LT(recorded, std::chrono::duration<double>(released - pressed).count() + 0.5);
    const double total_ms = ms_between(released, paste->at);
    const double recognition_ms = recognition_seconds(program.log(), 1).value_or(0) * 1000;
    figure("key release to text after the storm: " + with_recognition(total_ms, recognition_ms) +
           ", with the model's first load)");
    const auto rows = history_rows(home.data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 1u) << "only the spoken dictation is kept";
    EXPECT_EQ(rows[0].text, kPlainText);

    // Quit from the tray: how long until the process has ended.
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta Overlay"); }, 10s));
    const auto before_menu = Clock::now();
    choose_in_tray_menu(3);  // "⏻ Sair"
    const auto chosen = Clock::now();
    const auto code = program.process().wait_for_exit(15s);
    ASSERT_TRUE(code) << "the program did not end from the tray";
    EXPECT_EQ(*code, 0);
    std::ofstream(output_dir() / "short-press.log") << program.log();
    figure("quit chosen in the tray to the process's exit: " + ms_text(ms_between(chosen, Clock::now())) +
           " (menu opening " + ms_text(ms_between(before_menu, chosen)) + " before it)");
}

// An OpenAI-compatible service on loopback that holds each answer until the
// test lets it go: the dictation stays in the cloud for as long as the test
// needs, however slow the machine (a minute at most, stretched, should the
// test never let go).
class HeldCloud {
public:
    HeldCloud() {
        service.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& reply) {
            std::unique_lock guard(lock_);
            const int mine = asked_++;
            changed_.wait_for(guard, testing::patient(60s), [&] { return answered_ > mine; });
            reply.set_content(R"({"text":"Resposta lenta da nuvem."})", "application/json");
        });
        service.start();
    }
    // Nothing is held once the test ends.
    ~HeldCloud() { answer(1000); }

    // Lets the next `count` requests (held or still to come) be answered. Any thread.
    void answer(int count = 1) {
        {
            std::lock_guard guard(lock_);
            answered_ += count;
        }
        changed_.notify_all();
    }

    testing::HttplibServer service;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int asked_ = 0;
    int answered_ = 0;
};

TEST_F(EndToEnd, AMicrophoneTestDuringATranscriptionLeavesItsOverlayShown) {
    HeldCloud cloud;
    const UserHome home = make_home(desktop(), "mic-test-overlay");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    use_cloud(page, "lenta", "sk-e2e-lenta-0123456789", cloud.service.base("http") + "/v1");
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    std::unique_ptr<testing::ChildProcess> compositor;
    for (const bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "xcompmgr" : "no compositor");
        const std::string suffix = composited ? "-composited" : "";
        if (composited) {
            auto environment = desktop().environment();
            compositor = std::make_unique<testing::ChildProcess>(
                std::vector<std::string>{"/usr/bin/xcompmgr", "-n"}, environment);
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(compositor->running()) << compositor->standard_error();
        }
        const std::size_t number = composited ? 2 : 1;
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
        ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
        std::this_thread::sleep_for(300ms);
        const auto overlay = window_titled(program.pid(), "Murenta Overlay");
        ASSERT_TRUE(overlay);
        screenshot("overlay-listening" + suffix, overlay->x, overlay->y, overlay->width, overlay->height);
        play(wav);
        keys("keyup ctrl+alt+space");
        ASSERT_TRUE(
            wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "transcribing"; }));

        // The cloud takes its time; meanwhile the user tests the microphone.
        const auto started = page.invoke("start_mic_test", {{"deviceName", nullptr}});
        ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
        std::this_thread::sleep_for(400ms);
        const auto stopped = page.invoke("stop_mic_test", json::object());
        ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped.dump();
        std::this_thread::sleep_for(600ms);
        EXPECT_TRUE(viewable(program, "Murenta Overlay")) << "the microphone test hid the dictation's overlay";
        EXPECT_EQ(overlay_states(page_events(page)), (std::vector<std::string>{"listening", "transcribing"}));
        screenshot("overlay-transcribing-after-mic-test" + suffix, overlay->x, overlay->y, overlay->width,
                   overlay->height);
        cloud.answer();

        const auto paste = target.wait_for_paste(number, 30s);
        ASSERT_TRUE(paste) << program.log();
        EXPECT_EQ(paste->text, "Resposta lenta da nuvem.");
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "done"; }));
        std::this_thread::sleep_for(300ms);
        screenshot("overlay-done" + suffix, overlay->x, overlay->y, overlay->width, overlay->height);
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
        EXPECT_EQ(overlay_states(page_events(page)),
                  (std::vector<std::string>{"listening", "transcribing", "done", "idle"}));
    }
}

}  // namespace
}  // namespace murenta::e2e
