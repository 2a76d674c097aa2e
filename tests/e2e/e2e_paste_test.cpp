// Pastes that follow each other closely, on the real program: the cloud
// (an OpenAI-compatible service on loopback) answers with chosen texts after
// chosen delays, so each case decides when a text is ready to be pasted and
// what the user is doing at that moment.

#include <condition_variable>
#include <mutex>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// Answers the n-th transcription request (from 1) with texts[n - 1], after
// its delay; with `together` set, no request is answered before that many
// have arrived, and then all at once.
class ScriptedCloud {
public:
    struct Answer {
        std::string text;
        std::chrono::milliseconds delay{0};
    };

    ScriptedCloud(std::vector<Answer> answers, std::size_t together = 0)
        : answers_(std::move(answers)), together_(together) {
        server_.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& reply) {
            std::size_t number = 0;
            {
                std::unique_lock guard(lock_);
                number = ++arrived_;
                arrival_.notify_all();
                arrival_.wait_for(guard, 30s, [&] { return arrived_ >= together_; });
                arrival_.wait_for(guard, testing::patient(60s), [&] { return !held_; });
            }
            const Answer answer = number <= answers_.size() ? answers_[number - 1] : Answer{"Resposta a mais.", 0ms};
            std::this_thread::sleep_for(answer.delay);
            reply.set_content(json{{"text", answer.text}}.dump(), "application/json");
        });
        server_.start();
    }

    // From `hold` on, no request is answered until `answer`.
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void answer() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        arrival_.notify_all();
    }

    std::string base_url() const { return server_.base("http") + "/v1"; }
    std::size_t requests() {
        std::lock_guard guard(lock_);
        return arrived_;
    }

private:
    std::vector<Answer> answers_;
    std::size_t together_;
    std::mutex lock_;
    std::condition_variable arrival_;
    std::size_t arrived_ = 0;
    bool held_ = false;
    testing::HttplibServer server_;
};

class PasteEndToEnd : public EndToEnd {
protected:
    // The program with a local model (required also for the cloud) and the
    // cloud on `cloud`, its main window on the home page once `onboarded`;
    // false when the program is not ready for dictation.
    bool start(const std::string& name, ScriptedCloud& cloud, bool onboarded = false) {
        home_ = make_home(desktop(), name);
        install_model(*home_);
        if (onboarded) write_onboarded_settings(*home_);
        program_ = std::make_unique<Program>(desktop(), *home_);
        if (!shortcut_registered(*program_)) return false;
        auto& main_page = page();
        use_cloud(main_page, "nuvem", "sk-e2e-colagem-0123456789", cloud.base_url());
        main_page.evaluate(kRecordEvents);
        return true;
    }

    Program& program() { return *program_; }
    PageInspector& page() { return program_->page("main"); }

    void focus(const PasteTarget& target) {
        desktop().run("xdotool windowactivate --sync " + std::to_string(target.id()) + " >/dev/null 2>&1");
        ASSERT_TRUE(wait_until([&] { return target.focused(); }, 5s));
    }

    // Presses the shortcut and waits for the overlay's "listening".
    void press() {
        const std::size_t before = count_listening();
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_until([&] { return count_listening() > before; }, 5s)) << program().log();
    }

    // Releases the shortcut; when it was released.
    Clock::time_point release() {
        const auto at = Clock::now();
        keys("keyup ctrl+alt+space");
        return at;
    }

    std::size_t count_listening() {
        const auto states = overlay_states(page_events(page()));
        return static_cast<std::size_t>(std::count(states.begin(), states.end(), "listening"));
    }

    std::vector<json> results() {
        std::vector<json> found;
        for (const auto& e : page_events(page()))
            if (e.name == "transcription-result") found.push_back(e.payload);
        return found;
    }

    static std::vector<std::string> texts(const std::vector<PasteTarget::Paste>& pastes) {
        std::vector<std::string> out;
        for (const auto& paste : pastes) out.push_back(paste.text);
        return out;
    }

    void held_shortcut_case(bool compositor);

    std::optional<UserHome> home_;
    std::unique_ptr<Program> program_;
};

// The seconds of the "transcrição concluída em {:.2}s: {text}" line of `text`; 0 when none.
double recognition_of(const std::string& log, const std::string& text) {
    const std::string marker = "[murenta] transcrição concluída em ";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const auto end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (line.ends_with("s: " + text)) return std::stod(line.substr(marker.size()));
    }
    return 0;
}


// The first text is ready 1.5 s after its release, while the user already
// holds the shortcut for the next sentence.
void PasteEndToEnd::held_shortcut_case(bool compositor) {
    std::unique_ptr<testing::ChildProcess> composite;
    if (compositor) composite = std::make_unique<testing::ChildProcess>(std::vector<std::string>{"/usr/bin/xcompmgr"},
                                                                       desktop().environment());
    const std::string suffix = compositor ? "-composited" : "";
    ScriptedCloud cloud({{"Primeira frase.", 1500ms}, {"Segunda frase.", 0ms}});
    if (!start("held", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    press();
    play(wav);
    release();
    std::this_thread::sleep_for(300ms);
    press();
    play(wav);  // about three seconds: the first text comes meanwhile
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(target.pastes().empty()) << "pasted while the shortcut held the keyboard";
    screenshot("paste-held" + suffix);
    const auto second_released = release();

    ASSERT_TRUE(target.wait_for_paste(2, 30s)) << program().log() << "\npasted: " << target.pastes().size();
    std::this_thread::sleep_for(1s);
    screenshot("paste-held-both-pasted" + suffix);
    EXPECT_EQ(texts(target.pastes()), (std::vector<std::string>{"Primeira frase.", "Segunda frase."}));
    EXPECT_TRUE(wait_until([&] { return results().size() == 2; }, 10s));
    for (const auto& result : results()) EXPECT_EQ(result["inserted"], true) << result.dump();
    EXPECT_EQ(count_of(program().log(), "[murenta] texto inserido via Ctrl+V"), 2u) << program().log();
    EXPECT_EQ(cloud.requests(), 2u);

    const auto pastes = target.pastes();
    if (pastes.size() == 2) {
        const double total = ms_between(second_released, pastes[1].at);
        const double recognition = recognition_of(program().log(), "Segunda frase.") * 1000;
        figure("first text, held back by the next dictation's key" + suffix + ": pasted " +
               ms_text(ms_between(second_released, pastes[0].at)) +
               " after that key's release; key release to the second text " + with_recognition(total, recognition) +
               ")");
    }
}

TEST_F(PasteEndToEnd, APasteDueWhileTheNextDictationHoldsTheShortcutReachesTheTargetFirst) {
    held_shortcut_case(false);
}

TEST_F(PasteEndToEnd, APasteDueWhileTheNextDictationHoldsTheShortcutReachesTheTargetFirstUnderACompositor) {
    held_shortcut_case(true);
}

// Ready at the same moment, neither waits for the other's recognition: they
// paste one after the other, in whichever order they were ready.
TEST_F(PasteEndToEnd, TwoTextsReadyTogetherArriveOnceEach) {
    ScriptedCloud cloud({{"Primeira frase.", 0ms}, {"Segunda frase.", 0ms}}, 2);
    if (!start("together", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop(), 300ms);  // a busy editor: it reads the clipboard a while after each Ctrl+V

    press();
    play(wav);
    release();
    std::this_thread::sleep_for(200ms);
    press();
    play(wav);
    const auto released = release();

    ASSERT_TRUE(target.wait_for_paste(2, 30s)) << program().log() << "\npasted: " << target.pastes().size();
    std::this_thread::sleep_for(1500ms);  // a third, doubled paste would show by now
    const auto pastes = target.pastes();
    const auto sorted = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    const std::vector<std::string> both{"Primeira frase.", "Segunda frase."};
    EXPECT_EQ(sorted(texts(pastes)), both);
    ASSERT_TRUE(wait_until([&] { return results().size() == 2; }, 10s));
    const auto reported = results();
    EXPECT_EQ(sorted({reported[0]["text"].get<std::string>(), reported[1]["text"].get<std::string>()}), both);
    for (const auto& result : reported) EXPECT_EQ(result["inserted"], true) << result.dump();

    const auto rows = history_rows(home_->data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(sorted({rows[0].text, rows[1].text}), both);
    // Each row as it was pasted.
    if (pastes.size() == 2) {
        EXPECT_EQ(rows[0].text, pastes[0].text);
        EXPECT_EQ(rows[1].text, pastes[1].text);
    }

    if (pastes.size() == 2) {
        const double total = ms_between(released, pastes[1].at);
        const double recognition = recognition_of(program().log(), pastes[1].text) * 1000;
        figure("key release to text in the target, second of two cloud texts answered together: " +
               with_recognition(total, recognition) + "); the two pastes " + ms_text(ms_between(pastes[0].at, pastes[1].at)) + " apart");
    }
}

TEST_F(PasteEndToEnd, TheTextGoesToTheWindowOfItsOwnDictationNotToALaterOnes) {
    ScriptedCloud cloud({{"Texto da janela A.", 2500ms}});
    if (!start("own-window", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget window_a(desktop());
    PasteTarget window_b(desktop());
    focus(window_a);

    press();
    play(wav);
    const auto released = release();
    // While A's text is recognised: B takes the focus and the shortcut is tapped there.
    std::this_thread::sleep_for(300ms);
    focus(window_b);
    press();
    release();
    ASSERT_TRUE(wait_for_event(page(), "transcription-skipped", 10s)) << program().log();

    const auto pasted = window_a.wait_for_paste(1, 30s);
    ASSERT_TRUE(pasted) << program().log() << "\nB got: " << window_b.pastes().size();
    EXPECT_EQ(pasted->text, "Texto da janela A.");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window_b.pastes().empty()) << window_b.pastes()[0].text;
    char destination[64];
    std::snprintf(destination, sizeof destination, "texto inserido via Ctrl+V (destino 0x%lx)", window_a.id());
    EXPECT_NE(program().log().find(destination), std::string::npos) << program().log();
    ASSERT_TRUE(wait_until([&] { return results().size() == 1; }, 10s));
    EXPECT_EQ(results()[0]["inserted"], true);

    const double total = ms_between(released, pasted->at);
    const double recognition = recognition_of(program().log(), "Texto da janela A.") * 1000;
    screenshot("paste-own-window");
    figure("key release to text in the target, cloud answering after 2.5 s: " + with_recognition(total, recognition) +
           ")");
}

// The dictation's window closes while its text is recognised (a chat window,
// a dialog), and the window manager gives the focus to another one: that one
// is no window the user dictated into and gets no Ctrl+V. The text stays in
// the history and on the clipboard, for the user to paste by hand, and the
// page hears that it was not inserted.
TEST_F(PasteEndToEnd, TheTextOfAWindowClosedDuringItsRecognitionGoesIntoNoOtherWindow) {
    ScriptedCloud cloud({{"Texto da janela fechada.", 0ms}});
    if (!start("closed-window", cloud, true)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget window_b(desktop());
    PasteTarget window_a(desktop());
    focus(window_a);

    cloud.hold();
    press();
    play(wav);
    release();
    ASSERT_TRUE(wait_until([&] { return cloud.requests() == 1; }, 10s)) << program().log();
    ASSERT_TRUE(window_a.close());
    ASSERT_TRUE(wait_until([&] { return window_b.focused(); }, 5s)) << "the focus did not go on to B";
    cloud.answer();

    ASSERT_TRUE(wait_until([&] { return results().size() == 1; }, 30s)) << program().log();
    const auto result = results()[0];
    EXPECT_EQ(result["text"], "Texto da janela fechada.");
    EXPECT_EQ(result["inserted"], false);
    const auto rows = history_rows(home_->data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Texto da janela fechada.");
    char closed[160];
    std::snprintf(closed, sizeof closed,
                  "[murenta] falha ao inserir texto: a janela alvo 0x%lx foi fechada antes da colagem; o texto ficou "
                  "na área de transferência\n",
                  window_a.id());
    const std::string log = program().log();
    EXPECT_NE(log.find(closed), std::string::npos) << log;
    EXPECT_EQ(log.find("texto inserido via Ctrl+V"), std::string::npos) << log;
    EXPECT_EQ(log.find("SetForegroundWindow"), std::string::npos) << log;
    std::this_thread::sleep_for(500ms);  // let the page draw the result
    screenshot("paste-closed-window");

    // The user pastes by hand into B: the text is on the clipboard, and this
    // is the only paste that B has had (a Ctrl+V of ours would have come
    // first, and its text would have been printed first).
    keys("key ctrl+v");
    const auto by_hand = window_b.wait_for_paste(1, 10s);
    ASSERT_TRUE(by_hand) << program().log();
    EXPECT_EQ(by_hand->text, "Texto da janela fechada.");
    EXPECT_EQ(window_b.pastes().size(), 1u);
}

}  // namespace
}  // namespace murenta::e2e
