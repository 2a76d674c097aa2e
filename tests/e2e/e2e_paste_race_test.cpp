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

    std::size_t answered() {
        std::lock_guard guard(lock_);
        return answered_;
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
        use_cloud(main_page, "nuvem", "sk-e2e-corrida-0123456789", cloud.base_url());
        main_page.evaluate(kRecordEvents);
        target_ = std::make_unique<PasteTarget>(desktop());
        wav_ = desktop().root() / "short.wav";
        if (desktop().run("espeak-ng -v pt-br -s 170 -w '" + wav_.string() + "' 'Um ditado curto de teste.'") != 0)
            throw std::runtime_error("espeak-ng could not speak");
        return true;
    }

    Program& program() { return *program_; }
    PageInspector& page() { return program_->page("main"); }
    PasteTarget& target() { return *target_; }

    // Presses the shortcut as a user does (Ctrl, Alt, then Space) and waits
    // until the recording of that press has started.
    void press() {
        keys("keydown ctrl+alt+space");
        ++presses_;
        ASSERT_TRUE(wait_until([&] { return count_of(program().log(), "[murenta] gravação iniciada") >= presses_; }, 20s))
            << "press " << presses_ << " not seen\n" << program().log();
    }

    // Speaks into the microphone while the shortcut is held, then lets go.
    void speak_and_release() {
        play(wav_);
        keys("keyup ctrl+alt+space");
    }

    // After a release: whether its dictation gave text `number` (seen as
    // soon as it is ready), or was dropped as holding no speech, as a loaded
    // machine may make one by starting the capture late. Only a guide for
    // timing the next press: the texts are counted at the cloud.
    bool gave_text(std::size_t number) {
        const std::string ready = "s: " + NumberingCloud::text_of(number) + "\n";
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            if (program().wait_for_log(ready, 100ms)) return true;
            const std::size_t dropped = count_of(program().log(), "gravação descartada");
            if (dropped > dropped_) {
                dropped_ = dropped;
                return false;
            }
        }
        return false;
    }

    // The texts asked of the cloud, once each has its result and no new one
    // has come for a few seconds.
    std::size_t settled_texts(NumberingCloud& cloud) {
        std::size_t seen = 0;
        auto still_since = Clock::now();
        const auto until = Clock::now() + 180s;
        while (Clock::now() < until) {
            const std::size_t now = cloud.answered();
            if (now != seen) {
                seen = now;
                still_since = Clock::now();
            }
            if (results().size() >= seen && Clock::now() - still_since > 3s) break;
            std::this_thread::sleep_for(100ms);
        }
        return cloud.answered();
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
        (void)wait_until([&] { return arrivals().size() >= dictations; }, 60s);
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
    std::size_t presses_ = 0;
    std::size_t dropped_ = 0;
};

// After a first dictation, each next press comes a little later after the
// text before it is ready: 0 ms, 20 ms, … 300 ms, so some presses land
// before its Ctrl+V, some during the pause before it and some after it.
TEST_F(PasteRace, APressSweptAcrossThePasteOfTheTextBeforeLosesNoText) {
    NumberingCloud cloud;
    if (!start("sweep", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    std::size_t texts = 0;
    // Plain dictations until one gives the next text.
    auto next_text = [&] {
        for (int tries = 0; tries < 5; ++tries) {
            press();
            if (HasFatalFailure()) return false;
            speak_and_release();
            if (gave_text(texts + 1)) {
                texts = cloud.answered();
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(next_text());
    std::map<int, std::size_t> raced;  // offset -> the text its press raced
    for (int offset = 0; offset <= 300; offset += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        raced[offset] = texts;
        ASSERT_NO_FATAL_FAILURE(press());
        speak_and_release();
        if (gave_text(texts + 1))
            texts = cloud.answered();
        else
            ASSERT_TRUE(next_text()) << program().log();
    }

    texts = settled_texts(cloud);
    const std::size_t pasted = judge(texts, "sweep");
    screenshot("paste-race-sweep");
    std::string lost;
    const auto arrived = arrivals();
    for (const auto& [offset, number] : raced)
        if (!arrived.contains(NumberingCloud::text_of(number))) lost += " " + std::to_string(offset) + " ms";
    figure("next press swept 0-300 ms after the text is ready, in steps of 20 ms: " + std::to_string(pasted) +
           " texts pasted of " + std::to_string(texts) + " dictated" +
           (lost.empty() ? std::string() : "; lost with the press at" + lost) +
           (presses_ > texts ? " (" + std::to_string(presses_) + " presses, the others dropped as holding no speech)"
                             : std::string()));
}

// One hundred push-to-talk dictations, each press coming 0 to 280 ms after
// the release before it, so texts get ready in every part of the next hold.
TEST_F(PasteRace, AHundredDictationsBackToBackLoseNoText) {
    NumberingCloud cloud;
    if (!start("soak", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    constexpr std::size_t kDictations = 100;
    const auto began = Clock::now();
    for (std::size_t number = 1; number <= kDictations; ++number) {
        ASSERT_NO_FATAL_FAILURE(press());
        speak_and_release();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (number % 8)));
    }
    const std::size_t texts = settled_texts(cloud);
    const std::size_t pasted = judge(texts, "soak");
    screenshot("paste-race-soak");
    figure("100 back-to-back push-to-talk dictations: " + std::to_string(pasted) + " texts pasted of " +
           std::to_string(texts) + " dictated" +
           (texts < kDictations ? " (the other presses dropped as holding no speech)" : std::string()) +
           ", " + ms_text(ms_between(began, Clock::now())) + " in all");
}

}  // namespace
}  // namespace murenta::e2e
