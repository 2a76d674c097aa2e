// Texts reach their window in the order they were dictated, on the real
// program, whichever recognition ends first: two sentences dictated one
// straight after the other whose first cloud answer comes later than the
// second's, in push-to-talk and in toggle mode; and a fast text behind five
// calls that hang, which waits for them only a short while.

#include "e2e/controlled_cloud.h"

namespace murenta::e2e {
namespace {

// The cloud of the two-sentence case: odd requests get the first sentence,
// even ones the second. An odd request is answered only `delay` after the
// even request after it, so the first text is always ready after the second.
class TwoSentenceCloud {
public:
    static constexpr const char* kFirst = "Primeira frase.";
    static constexpr const char* kSecond = "segunda frase.";

    TwoSentenceCloud() {
        server_.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& reply) {
            std::unique_lock guard(lock_);
            const std::size_t number = ++arrived_;
            changed_.notify_all();
            if (number % 2 == 1) {
                // The hang guard: the next request may never come.
                changed_.wait_for(guard, testing::patient(std::chrono::seconds(120)),
                                  [&] { return answered_.size() > number; });
                const auto due = answered_.size() > number ? answered_[number] + delay_ : Clock::now();
                changed_.wait_until(guard, due, [&] { return stopping_; });
            }
            if (answered_.size() < number) answered_.resize(number);
            answered_[number - 1] = Clock::now();
            changed_.notify_all();
            reply.set_content(json{{"text", number % 2 == 1 ? kFirst : kSecond}}.dump(), "application/json");
        });
        server_.start();
    }
    ~TwoSentenceCloud() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            answered_.resize(arrived_ + 2, Clock::now());
        }
        changed_.notify_all();
    }

    std::string base_url() const { return server_.base("http") + "/v1"; }
    void set_delay(std::chrono::milliseconds delay) {
        std::lock_guard guard(lock_);
        delay_ = delay;
    }
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, testing::patient(timeout), [&] { return arrived_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    std::vector<Clock::time_point> answered_;  // by request number - 1; unset ones are the epoch
    std::chrono::milliseconds delay_{0};
    bool stopping_ = false;
    testing::HttplibServer server_;  // last: it stops before what its handler uses goes
};

class PasteOrder : public EndToEnd, public ::testing::WithParamInterface<const char*> {
protected:
    bool toggle() const { return std::string(GetParam()) == "toggle"; }

    // One dictation of `wav` in the case's mode, like dictate() for push-to-talk.
    void dictate_in_mode(PageInspector& page, const fs::path& wav) {
        if (!toggle()) return dictate(page, wav);
        const auto listening = [&] {
            const auto states = overlay_states(page_events(page));
            return std::count(states.begin(), states.end(), "listening");
        };
        const auto before = listening();
        keys("key ctrl+alt+space");
        ASSERT_TRUE(wait_until([&] { return listening() > before; }, 10s)) << "the overlay did not listen";
        play(wav);
        keys("key ctrl+alt+space");
    }
};

TEST_P(PasteOrder, TwoSentencesArriveInTheOrderDictatedWhenTheFirstAnswerComesLater) {
    TwoSentenceCloud cloud;
    const UserHome home = make_home(desktop(), std::string("paste-order-") + GetParam());
    install_model(home);
    Program program(desktop(), home);
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
    auto& page = program.page("main");
    if (toggle()) value_of(page, "set_record_mode", {{"mode", "toggle"}});
    use_cloud(page, "nuvem", "sk-e2e-ordem-0123456789", cloud.base_url());
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    const fs::path database = home.data_dir() / "murenta.db";
    const std::string dictated = std::string(TwoSentenceCloud::kFirst) + TwoSentenceCloud::kSecond;

    std::size_t requests = 0;
    for (const auto delay : {500ms, 1500ms, 3000ms}) {
        const std::string row = std::string(GetParam()) + ", first answer " + ms_text(delay.count()) +
                                " after the second";
        SCOPED_TRACE(row);
        cloud.set_delay(delay);
        const std::size_t pasted_before = target.pastes().size();
        ASSERT_NO_FATAL_FAILURE(dictate_in_mode(page, wav));
        ASSERT_TRUE(cloud.wait_for_requests(requests + 1, 30s)) << program.log();
        ASSERT_NO_FATAL_FAILURE(dictate_in_mode(page, wav));
        ASSERT_TRUE(cloud.wait_for_requests(requests + 2, 30s)) << program.log();
        requests += 2;

        ASSERT_TRUE(target.wait_for_paste(pasted_before + 2, 60s)) << program.log();
        ASSERT_TRUE(wait_until([&] { return history_rows(database).size() >= requests; }, 20s)) << program.log();
        const auto pastes = target.pastes();
        const std::string shown = pastes[pasted_before].text + pastes[pasted_before + 1].text;
        const auto rows = history_rows(database);
        const std::string saved = rows[requests - 2].text + rows[requests - 1].text;
        figure("two sentences, " + row + ": the editor shows \"" + shown + "\", the history by id \"" + saved + "\"");
        EXPECT_EQ(shown, dictated);
        EXPECT_EQ(saved, dictated);
    }
    screenshot(std::string("paste-order-") + GetParam());
    std::this_thread::sleep_for(1500ms);  // a doubled paste would show by now
    EXPECT_EQ(target.pastes().size(), requests);
    EXPECT_EQ(history_rows(database).size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Modes, PasteOrder, ::testing::Values("ptt", "toggle"),
                         [](const auto& info) { return std::string(info.param); });

class PasteOrderBehindHungCalls : public EndToEnd {};

// Five dictations whose cloud calls hang, then a sixth answered at once: the
// sixth text waits for the five only a short while, then goes ahead; the five
// still come, once each and in their own order, when their calls return.
TEST_F(PasteOrderBehindHungCalls, AFastTextWaitsOnlyAShortWhileForFiveHungCallsBeforeIt) {
    constexpr std::size_t kHung = 5;
    ControlledCloud cloud([](std::size_t number) { return number <= kHung; });
    const UserHome home = make_home(desktop(), "paste-order-hung");
    install_model(home);
    Program program(desktop(), home);
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
    auto& page = program.page("main");
    use_cloud(page, "nuvem", "sk-e2e-presas-0123456789", cloud.base_url());
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    for (std::size_t number = 1; number <= kHung + 1; ++number) {
        ASSERT_NO_FATAL_FAILURE(dictate(page, wav));
        ASSERT_TRUE(cloud.wait_for_requests(number, 30s)) << program.log();
    }
    // Hang guard only: the five stay held far longer.
    const auto fast = target.wait_for_paste(1, 60s);
    const bool five_still_held = cloud.answers().size() == 1;
    const auto ready = cloud.answer_to(kHung + 1);
    if (fast && ready)
        figure("a fast text behind five hung cloud calls in one window: ready to pasted " +
               ms_text(ms_between(ready->at, fast->at)));
    else
        figure("a fast text behind five hung cloud calls in one window: not pasted within 60 s");
    screenshot("paste-order-behind-hung");
    cloud.release_all();

    ASSERT_TRUE(fast) << program.log();
    EXPECT_EQ(fast->text, ControlledCloud::text_of(kHung + 1));
    EXPECT_TRUE(five_still_held) << "the fast text came only once the hung calls were answered";

    ASSERT_TRUE(target.wait_for_paste(kHung + 1, 60s)) << program.log();
    std::this_thread::sleep_for(1500ms);  // a doubled paste would show by now
    std::vector<std::string> texts;
    for (const auto& paste : target.pastes()) texts.push_back(paste.text);
    std::vector<std::string> expected{ControlledCloud::text_of(kHung + 1)};
    for (std::size_t number = 1; number <= kHung; ++number) expected.push_back(ControlledCloud::text_of(number));
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(wait_until([&] { return history_rows(home.data_dir() / "murenta.db").size() == kHung + 1; }, 20s));
}

}  // namespace
}  // namespace murenta::e2e
