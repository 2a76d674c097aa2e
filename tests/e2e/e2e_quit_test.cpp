// Quitting from the tray while a dictation is still on its way: the process
// ends at once with code 0, whatever runs, and gives back what other programs
// see (its windows, the key grab), so a new start gets the shortcut again.

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// The scripted model with the real base model's dimensions: its recognition
// takes long enough to quit in the middle of it.
void install_slow_model(const UserHome& home) {
    const fs::path models = home.data_dir() / "models";
    fs::create_directories(models);
    const std::string command = "'" + built_files().model_tool + "' '" + (models / "ggml-base-q5_1.bin").string() +
                                "' --base --type q5_1 --say ' Frase| sem| dicionário|.'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write the test model: " + command);
}

class QuitFromTheTray : public EndToEnd {
protected:
    // Dictates the spoken sentence with the shortcut and returns once the
    // overlay says that it is being transcribed, with its picture saved.
    void dictate_until_transcribing(Program& program, PageInspector& page, const std::string& picture) {
        page.evaluate(kRecordEvents);
        const auto [wav, spoken] = speech();
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            << program.log();
        play(wav);
        keys("keyup ctrl+alt+space");
        ASSERT_TRUE(
            wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "transcribing"; }))
            << program.log();
        ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
        std::this_thread::sleep_for(200ms);  // let it draw
        const auto overlay = window_titled(program.pid(), "Murenta Overlay");
        ASSERT_TRUE(overlay);
        const int x = std::max(0, overlay->x - 20), y = std::max(0, overlay->y - 20);
        screenshot(picture, x, y, std::min(overlay->width + 40, 1920 - x), std::min(overlay->height + 40, 1080 - y));
    }

    // Chooses "⏻ Sair" and waits for the end; the milliseconds from the
    // choice to the exit, or nothing when the process did not end in 10 s.
    std::optional<double> quit_and_time(Program& program, const std::string& case_name, const std::string& picture) {
        // The audio layer may have reported an underrun of a tone before.
        const std::size_t errors_before = program.process().standard_error().size();
        choose_in_tray_menu(3, picture + "-menu");
        const auto chosen = Clock::now();
        std::optional<int> code;
        while (!(code = program.process().wait_for_exit(10ms)) && Clock::now() - chosen < 10s) {
        }
        if (!code) {
            figure("quit to exit, " + case_name + ": never (still running 10 s after the choice)");
            return std::nullopt;
        }
        const double ms = ms_between(chosen, Clock::now());
        figure("quit to exit, " + case_name + ": " + std::to_string(static_cast<int>(ms)) + " ms");
        EXPECT_EQ(*code, 0) << program.log();
        EXPECT_EQ(program.process().standard_error().substr(errors_before), "") << "printed while quitting";
        std::this_thread::sleep_for(300ms);
        screenshot(picture + "-after");
        return ms;
    }

    // A new start on the same home takes the shortcut without the warning.
    void restart_takes_the_shortcut(const UserHome& home) {
        Program again(desktop(), home);
        EXPECT_TRUE(shortcut_registered(again)) << again.log();
        EXPECT_EQ(again.log().find("já está em uso"), std::string::npos) << again.log();
    }
};

TEST_F(QuitFromTheTray, DuringASlowCloudAnswerEndsAtOnceAndFreesTheShortcut) {
    // An OpenAI-compatible service that holds every answer for 3 s.
    const std::string api_key = "sk-e2e-lenta-0123456789abcdef";
    std::atomic<int> requests{0};
    testing::HttplibServer service;
    service.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& reply) {
        ++requests;
        std::this_thread::sleep_for(3s);
        reply.set_content(R"({"text":"Resposta tardia da nuvem."})", "application/json");
    });
    service.start();

    const UserHome home = make_home(desktop(), "quit-cloud");
    install_model(home);
    std::optional<PasteTarget> target;
    {
        Program program(desktop(), home);
        auto& page = program.page("main");
        if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
        target.emplace(desktop());
        use_cloud(page, "lenta", api_key, service.base("http") + "/v1");

        ASSERT_NO_FATAL_FAILURE(dictate_until_transcribing(program, page, "quit-cloud-overlay-transcribing"));
        ASSERT_TRUE(wait_until([&] { return requests.load() == 1; }, 20s)) << program.log();
        const auto took = quit_and_time(program, "during a cloud answer held 3 s", "quit-cloud");
        ASSERT_TRUE(took) << program.log();
        EXPECT_LT(*took, testing::patient(1000ms).count());
    }
    // The late answer finds nobody: the dictation was abandoned.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(target->pastes().empty());
    restart_takes_the_shortcut(home);
}

TEST_F(QuitFromTheTray, DuringLocalRecognitionEndsAtOnceAndFreesTheShortcut) {
    // This time under a compositor, whose redirected windows go another way.
    testing::ChildProcess compositor({testing::find_program("xcompmgr")}, desktop().environment());
    const UserHome home = make_home(desktop(), "quit-local");
    install_slow_model(home);
    std::optional<PasteTarget> target;
    {
        // A Brazilian user's locale, which GTK takes on.
        Program program(desktop(), home, {}, {{"LANG", "pt_BR.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}});
        auto& page = program.page("main");
        if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
        target.emplace(desktop());

        ASSERT_NO_FATAL_FAILURE(
            dictate_until_transcribing(program, page, "quit-local-composited-overlay-transcribing"));
        ASSERT_EQ(program.log().find("[murenta] transcrição concluída"), std::string::npos)
            << "the recognition ended before the quit: " << program.log();
        const auto took = quit_and_time(program, "during local recognition (under xcompmgr)", "quit-local-composited");
        ASSERT_TRUE(took) << program.log();
        EXPECT_LT(*took, testing::patient(1000ms).count());
        EXPECT_EQ(program.log().find("[murenta] transcrição concluída"), std::string::npos) << program.log();
    }
    EXPECT_TRUE(target->pastes().empty());
    restart_takes_the_shortcut(home);
}

}  // namespace
}  // namespace murenta::e2e
