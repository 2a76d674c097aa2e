// The next dictation's press against the paste of the text before it, on the
// real program: the press swept across the moment the text is pasted, and a
// long run of push-to-talk dictations one straight after the other. Every
// text must arrive once in its window, and a text that did not is never
// reported as inserted. The cloud (loopback) answers at once with a numbered
// text, so each text is known by its number.

#include <map>
#include <mutex>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// "Texto número n." for the n-th transcription request, from 1.
class NumberingCloud {
public:
    NumberingCloud() {
        server_.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& reply) {
            std::size_t number = 0;
            {
                std::lock_guard guard(lock_);
                number = ++answered_;
            }
            reply.set_content(json{{"text", text_of(number)}}.dump(), "application/json");
        });
        server_.start();
    }

    static std::string text_of(std::size_t number) { return "Texto número " + std::to_string(number) + "."; }
    std::string base_url() const { return server_.base("http") + "/v1"; }

private:
    std::mutex lock_;
    std::size_t answered_ = 0;
    testing::HttplibServer server_;
};

class PasteRace : public EndToEnd {
protected:
    // The program with a local model (required also for the cloud) and the
    // cloud on `cloud`, a target window focused and a short spoken sentence;
    // false when the program is not ready for dictation.
    bool start(const std::string& name, NumberingCloud& cloud) {
        home_ = make_home(desktop(), name);
        install_model(*home_);
        program_ = std::make_unique<Program>(desktop(), *home_);
        if (!shortcut_registered(*program_)) return false;
        auto& main_page = page();
        const auto key = value_of(main_page, "add_cloud_key",
                                  {{"label", "nuvem"}, {"provider", "openai"}, {"apiKey", "sk-e2e-corrida-0123456789"},
                                   {"baseUrl", cloud.base_url()}, {"model", "whisper-1"}});
        value_of(main_page, "set_active_cloud_key", {{"id", key["id"]}});
        value_of(main_page, "set_cloud_stt_enabled", {{"enabled", true}});
        main_page.evaluate(kRecordEvents);
        target_ = std::make_unique<PasteTarget>(desktop());
        wav_ = desktop().root() / "short.wav";
        if (desktop().run("espeak-ng -v pt-br -s 170 -w '" + wav_.string() + "' 'Um ditado curto.'") != 0)
            throw std::runtime_error("espeak-ng could not speak");
        return true;
    }

    Program& program() { return *program_; }
    PageInspector& page() { return program_->page("main"); }
    PasteTarget& target() { return *target_; }

    // Presses the shortcut as a user does (Ctrl, Alt, then Space) and waits
    // until the program has seen the press numbered `number`.
    void press(std::size_t number) {
        keys("keydown ctrl+alt+space");
        const std::string marker = "[murenta] atalho pressionado: iniciando gravação";
        ASSERT_TRUE(wait_until([&] { return count_of(program().log(), marker) >= number; }, 20s))
            << "press " << number << " not seen\n" << program().log();
    }

    // Speaks into the microphone while the shortcut is held, then lets go.
    void speak_and_release() {
        play(wav_);
        keys("keyup ctrl+alt+space");
    }

    bool wait_until_ready(std::size_t number, std::chrono::milliseconds timeout) {
        return program().wait_for_log("s: " + NumberingCloud::text_of(number) + "\n", timeout);
    }

    std::vector<json> results() {
        std::vector<json> found;
        for (const auto& e : page_events(page()))
            if (e.name == "transcription-result") found.push_back(e.payload);
        return found;
    }

    // How often each text reached the target.
    std::map<std::string, int> arrivals() {
        std::map<std::string, int> count;
        for (const auto& paste : target().pastes()) ++count[paste.text];
        return count;
    }

    // Waits for `dictations` texts in the target (a hang guard only), and a
    // while more for a doubled one; then checks that each came once, that
    // each result says so, and that the log claims no more than arrived.
    // The number of texts that arrived.
    std::size_t judge(std::size_t dictations, const std::string& what) {
        (void)wait_until([&] { return arrivals().size() >= dictations; }, 120s);
        (void)wait_until([&] { return results().size() >= dictations; }, 30s);
        std::this_thread::sleep_for(1500ms);
        const auto arrived = arrivals();
        std::size_t once = 0;
        for (std::size_t n = 1; n <= dictations; ++n) {
            const auto it = arrived.find(NumberingCloud::text_of(n));
            const int times = it == arrived.end() ? 0 : it->second;
            EXPECT_EQ(times, 1) << what << ": " << NumberingCloud::text_of(n);
            once += times >= 1;
        }
        EXPECT_EQ(arrived.size(), dictations) << what << ": texts that no dictation gave";
        const auto reported = results();
        EXPECT_EQ(reported.size(), dictations) << what;
        for (const auto& result : reported) {
            const bool came = arrived.contains(result["text"].get<std::string>());
            EXPECT_EQ(result["inserted"].get<bool>(), came) << what << ": " << result.dump();
        }
        EXPECT_EQ(count_of(program().log(), "[murenta] texto inserido via Ctrl+V"), once) << what;
        EXPECT_EQ(history_rows(home_->data_dir() / "murenta.db").size(), dictations) << what;
        return once;
    }

    std::optional<UserHome> home_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<PasteTarget> target_;
    fs::path wav_;
};

// After a first dictation, each next press comes a little later after the
// text before it is ready: 0 ms, 20 ms, … 300 ms, so some presses land
// before its Ctrl+V, some during the pause before it and some after it.
TEST_F(PasteRace, APressSweptAcrossThePasteOfTheTextBeforeLosesNoText) {
    NumberingCloud cloud;
    if (!start("sweep", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    std::vector<int> offsets;
    for (int ms = 0; ms <= 300; ms += 20) offsets.push_back(ms);

    press(1);
    speak_and_release();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::size_t number = i + 1;
        ASSERT_TRUE(wait_until_ready(number, 60s)) << program().log();
        std::this_thread::sleep_for(std::chrono::milliseconds(offsets[i]));
        press(number + 1);
        speak_and_release();
    }
    const std::size_t dictations = offsets.size() + 1;
    ASSERT_TRUE(wait_until_ready(dictations, 60s)) << program().log();

    const std::size_t pasted = judge(dictations, "sweep");
    screenshot("paste-race-sweep");
    std::string lost;
    const auto arrived = arrivals();
    for (std::size_t i = 0; i < offsets.size(); ++i)
        if (!arrived.contains(NumberingCloud::text_of(i + 1))) lost += " " + std::to_string(offsets[i]) + " ms";
    figure("next press swept 0-300 ms after the text is ready, in steps of 20 ms: " + std::to_string(pasted) +
           " texts pasted of " + std::to_string(dictations) + " dictations" +
           (lost.empty() ? std::string() : "; lost with the press at" + lost));
}

// One hundred push-to-talk dictations, each press coming 0 to 280 ms after
// the release before it, so texts get ready in every part of the next hold.
TEST_F(PasteRace, AHundredDictationsBackToBackLoseNoText) {
    NumberingCloud cloud;
    if (!start("soak", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    constexpr std::size_t kDictations = 100;
    const auto began = Clock::now();
    for (std::size_t number = 1; number <= kDictations; ++number) {
        press(number);
        speak_and_release();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (number % 8)));
    }
    const std::size_t pasted = judge(kDictations, "soak");
    screenshot("paste-race-soak");
    figure("100 back-to-back push-to-talk dictations: " + std::to_string(pasted) + " texts pasted of " +
           std::to_string(kDictations) + " (" + ms_text(ms_between(began, Clock::now())) + " in all)");
}

}  // namespace
}  // namespace murenta::e2e
