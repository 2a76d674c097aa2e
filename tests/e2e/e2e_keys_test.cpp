// The keyboard on the real program: push-to-talk under layouts without Latin
// letters, a key watcher that cannot open its own X connection, long holds
// with the server's auto-repeat on a busy machine, and a shortcut changed
// while its keys are held.

#include <atomic>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// Every core kept busy while the object lives, so that the program's main
// loop reads its X events late.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& spinner : spinners_) spinner.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

std::size_t count_events(PageInspector& page, const std::string& name) {
    std::size_t count = 0;
    for (const auto& e : page_events(page)) count += e.name == name;
    return count;
}

class Keys : public EndToEnd {
protected:
    // One push-to-talk dictation of `wav`, `picture` taken while it listens;
    // the time from the release to the paste numbered `number` in the
    // target, or nothing when none came.
    std::optional<double> dictate_once(PageInspector& page, PasteTarget& target, const fs::path& wav,
                                       std::size_t number, const std::string& picture) {
        keys("keydown ctrl+alt+space");
        if (!wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            return std::nullopt;
        // The speech follows at once: the start tone reaches the microphone
        // too, and a slow screenshot between them is a pause of two seconds
        // after a "speech" that ends the recording. The overlay still
        // listens until the release.
        play(wav);
        screenshot(picture);
        std::this_thread::sleep_for(300ms);
        const auto released = Clock::now();
        keys("keyup ctrl+alt+space");
        const auto paste = target.wait_for_paste(number, 60s);
        if (!paste || paste->text != kPlainText) return std::nullopt;
        return ms_between(released, paste->at);
    }
};

TEST_F(Keys, PushToTalkPastesUnderCyrillicAndGreekLayouts) {
    const UserHome home = make_home(desktop(), "layouts");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    // Alone, and as the active group beside a Latin one (after the user's
    // switch, `ru,us` starts in its Cyrillic group); some with a compositor.
    struct Case {
        std::string layout;
        bool compositor;
    };
    const Case cases[] = {{"ru", false}, {"gr", true}, {"ru,us", true}, {"us", false}};
    std::size_t number = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.layout);
        std::optional<testing::ChildProcess> compositor;
        if (test.compositor) compositor.emplace(std::vector<std::string>{"/usr/bin/xcompmgr"}, desktop().environment());
        ASSERT_EQ(desktop().run("setxkbmap -layout " + test.layout), 0);
        std::this_thread::sleep_for(500ms);
        const std::string name = test.layout.substr(0, 2) + (test.layout.size() > 2 ? "-us" : "") +
                                 (test.compositor ? "-composited" : "");
        const auto taken = dictate_once(page, target, wav, ++number, "listening-under-" + name);
        ASSERT_TRUE(taken) << target.pastes().size() << " pastes; " << program.log();
        figure("key release to text in the target under " + test.layout + (test.compositor ? ", composited" : "") +
               ": " + std::to_string(static_cast<int>(*taken)) + " ms");
        std::this_thread::sleep_for(300ms);
        screenshot("pasted-under-" + name);
    }
    EXPECT_EQ(count_of(program.log(), "[murenta] texto inserido via Ctrl+V"), number);
    EXPECT_EQ(count_of(program.log(), "não tem as teclas Ctrl e V"), 0u);
    EXPECT_EQ(history_rows(home.data_dir() / "murenta.db").size(), number);
}

TEST_F(Keys, WithoutTheWatchersOwnConnectionADictationLastsUntilTheRelease) {
    const UserHome home = make_home(desktop(), "watcher-fallback");
    install_model(home);
    Program program(desktop(), home, {}, {{"LD_PRELOAD", MURENTA_E2E_X_OPEN_REFUSAL}});
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    EXPECT_TRUE(program.wait_for_log("[murenta] aviso: o observador do atalho não conseguiu abrir sua própria conexão "
                                     "com o servidor X",
                                     1s))
        << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    const auto pressed = Clock::now();
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    play(wav);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(wait_for_event(page, "recording-stopped", 0ms)) << "the dictation ended while the keys were held";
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
    figure("key release to text, release watched from the main loop: " + with_recognition(total_ms, recognition_ms) +
           ", with the model's first load)");
}

// Holding the keys for seconds makes the server repeat the main key; with
// every core busy the program reads those repeats late, some after the
// watcher has seen the key up. Each hold is still one press and one release.
TEST_F(Keys, LongHoldsOnABusyMachineAreOnePressAndOneReleaseEach) {
    ASSERT_TRUE(turn_auto_repeat_on());
    const UserHome home = make_home(desktop(), "long-holds");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);

    constexpr std::size_t kHolds = 30;
    // The hold is let go and its recording over (or, on a machine this busy,
    // its start timed out), as a user's next hold comes after.
    const auto ended = [](const std::string& log) {
        return std::min(count_of(log, "[murenta] atalho solto: "),
                        count_of(log, "[murenta] gravação finalizada: ") +
                            count_of(log, "[murenta] falha ao iniciar gravação: "));
    };
    {
        BusyCores busy;
        for (std::size_t hold = 1; hold <= kHolds; ++hold) {
            SCOPED_TRACE("hold " + std::to_string(hold));
            keys("keydown ctrl+alt+space");
            std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 500 * ((hold - 1) % 5)));
            keys("keyup ctrl+alt+space");
            ASSERT_TRUE(wait_until([&] { return ended(program.log()) >= hold; }, 60s)) << program.log();
        }
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(1s);
    const std::string log = program.log();
    const std::size_t presses = count_of(log, "[murenta] atalho pressionado: iniciando gravação");
    const std::size_t releases = count_of(log, "[murenta] atalho solto: finalizando gravação");
    const std::size_t failed_starts = count_of(log, "[murenta] falha ao iniciar gravação: ");
    figure("long holds with auto-repeat on and every core busy: " + std::to_string(presses) + " presses and " +
           std::to_string(releases) + " releases for " + std::to_string(kHolds) + " holds (" +
           std::to_string(failed_starts) + " recordings that the sound server could not start in time)");
    EXPECT_EQ(presses, kHolds) << log;
    EXPECT_EQ(releases, kHolds);
    EXPECT_EQ(count_of(log, "[murenta] janela alvo capturada: "), kHolds);
    EXPECT_EQ(count_events(page, "record-shortcut"), kHolds);
    EXPECT_EQ(count_events(page, "recording-stopped") + failed_starts, kHolds);
    EXPECT_EQ(count_of(log, "já está gravando"), 0u);
}

// The shortcut changed while its keys are held: the dictation still ends at
// their release and pastes, and the new shortcut dictates afterwards.
TEST_F(Keys, AShortcutChangedDuringItsHoldEndsTheDictationAtTheRelease) {
    const UserHome home = make_home(desktop(), "changed-while-held");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    struct Case {
        std::string keys;
        json shortcut;
        std::string label;
    };
    const Case cases[] = {
        {"ctrl+alt+space", {{"ctrl", true}, {"alt", true}, {"shift", false}, {"win", false}, {"key", "KeyE"}},
         "Ctrl+Alt+E"},
        {"ctrl+alt+e", {{"ctrl", true}, {"alt", false}, {"shift", true}, {"win", false}, {"key", "F7"}},
         "Ctrl+Shift+F7"},
    };
    std::size_t number = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.keys + " changed to " + test.label);
        ++number;
        const auto pressed = Clock::now();
        keys("keydown " + test.keys);
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [&](const json& p) { return p["state"] == "listening"; }))
            << program.log();
        play(wav);
        EXPECT_EQ(value_of(page, "set_shortcut", {{"shortcut", test.shortcut}}), test.label);
        std::this_thread::sleep_for(700ms);  // the old main key repeats meanwhile
        const auto released = Clock::now();
        keys("keyup " + test.keys);
        const auto paste = target.wait_for_paste(number, 60s);
        ASSERT_TRUE(paste) << program.log();
        EXPECT_EQ(paste->text, kPlainText);
        const auto stops = [&] {
            std::vector<PageEvent> found;
            for (auto& e : page_events(page))
                if (e.name == "recording-stopped") found.push_back(e);
            return found;
        }();
        ASSERT_EQ(stops.size(), number);
        EXPECT_LT(stops.back().payload["durationSecs"].get<double>(),
                  std::chrono::duration<double>(released - pressed).count() + 0.5);
        EXPECT_EQ(count_of(program.log(), "[murenta] atalho solto: finalizando gravação"), number) << program.log();
        EXPECT_EQ(count_of(program.log(), "[murenta] atalho alterado para: " + test.label), 1u);
        screenshot("after-release-of-changed-shortcut-" + std::to_string(number));
    }
    // The last one set dictates too; the ones before it no longer do.
    keys("key ctrl+alt+space ctrl+alt+e");
    keys("keydown ctrl+shift+F7");
    ASSERT_TRUE(wait_until([&] { return count_of(program.log(), "[murenta] atalho pressionado") == 3; }, 10s))
        << program.log();
    play(wav);
    keys("keyup ctrl+shift+F7");
    const auto last = target.wait_for_paste(3, 60s);
    ASSERT_TRUE(last) << program.log();
    EXPECT_EQ(last->text, kPlainText);
    const std::string log = program.log();
    EXPECT_EQ(count_of(log, "[murenta] atalho pressionado: iniciando gravação"), 3u) << log;
    EXPECT_EQ(count_of(log, "[murenta] atalho solto: finalizando gravação"), 3u);
    EXPECT_EQ(count_of(log, "já está gravando"), 0u);
    EXPECT_EQ(history_rows(home.data_dir() / "murenta.db").size(), 3u);
}

}  // namespace
}  // namespace murenta::e2e
