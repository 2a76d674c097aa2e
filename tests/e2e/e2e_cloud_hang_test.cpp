// A dictation stuck in the cloud holds no later one up, on the real program:
// the cloud (an OpenAI-compatible service on loopback) keeps the first
// request hanging and answers the second at once. The second text must reach
// the target and the history while the first is still held: it waits for the
// earlier dictation of its window only a short while.

#include "e2e/controlled_cloud.h"

namespace murenta::e2e {
namespace {

class CloudHangEndToEnd : public EndToEnd {};

TEST_F(CloudHangEndToEnd, ATextReadyWhileAnEarlierDictationHangsInTheCloudIsPastedAndSavedAtOnce) {
    ControlledCloud cloud([](std::size_t number) { return number == 1; });
    const UserHome home = make_home(desktop(), "cloud-hang");
    install_model(home);
    Program program(desktop(), home);
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
    auto& page = program.page("main");
    use_cloud(page, "nuvem", "sk-e2e-nuvem-presa-0123456789", cloud.base_url());
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    dictate(page, wav);
    ASSERT_TRUE(cloud.wait_for_requests(1, 30s)) << program.log();
    dictate(page, wav);
    ASSERT_TRUE(cloud.wait_for_requests(2, 30s)) << program.log();

    // Hang guard only: the first call stays held for this long at most.
    const auto pasted = target.wait_for_paste(1, 40s);
    const auto saved = wait_for_event(page, "history-updated", 10s);
    const auto rows_while_held = history_rows(home.data_dir() / "murenta.db");
    const auto answers = cloud.answers();
    const bool first_still_held = !cloud.answer_to(1);
    if (pasted && !answers.empty()) {
        std::string line = "second dictation, the first hanging in the cloud: cloud answer to text in the target " +
                           ms_text(ms_between(answers[0].at, pasted->at));
        if (saved) line += ", to the history saved " + ms_text(static_cast<double>(saved->at - answers[0].wall));
        figure(line);
    } else {
        figure("second dictation, the first hanging in the cloud: not pasted within 40 s of its answer");
    }
    screenshot("cloud-hang-second-pasted");
    cloud.release(1);

    ASSERT_TRUE(pasted) << program.log();
    EXPECT_TRUE(first_still_held) << "the second text came only after the first call was answered";
    EXPECT_EQ(pasted->text, "Texto 2.");
    ASSERT_EQ(rows_while_held.size(), 1u) << program.log();
    EXPECT_EQ(rows_while_held[0].text, "Texto 2.");

    // The first still comes through, once, when its call is answered.
    ASSERT_TRUE(target.wait_for_paste(2, 60s)) << program.log();
    std::this_thread::sleep_for(1500ms);  // a doubled paste would show by now
    std::vector<std::string> texts;
    for (const auto& paste : target.pastes()) texts.push_back(paste.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Texto 2.", "Texto 1."}));
    EXPECT_TRUE(wait_until([&] { return history_rows(home.data_dir() / "murenta.db").size() == 2; }, 10s));
    EXPECT_EQ(count_of(program.log(), "[murenta] texto inserido via Ctrl+V"), 2u) << program.log();
}

}  // namespace
}  // namespace murenta::e2e
