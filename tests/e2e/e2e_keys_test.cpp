// The keyboard on the real program: push-to-talk under layouts without Latin
// letters, and a key watcher that cannot open its own X connection.

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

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
        std::this_thread::sleep_for(300ms);  // let the overlay draw
        screenshot(picture);
        play(wav);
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

}  // namespace
}  // namespace murenta::e2e
