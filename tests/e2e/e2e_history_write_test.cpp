// A history that cannot be written, on the real program: the user's
// murenta.db from an earlier run is read-only (the immutable flag, which root
// does not ignore). The program says so at start, in the log and on the home
// page; a dictation is still pasted, and the home page and the overlay say
// that it was not saved. Once the file can be written again, the next
// dictation is saved without a restart and the warning goes.

#include <fcntl.h>
#include <unistd.h>

#include "e2e/end_to_end.h"
#include "support/immutable_flag.h"

namespace murenta::e2e {
namespace {

// The tables as an earlier run left them.
void write_history(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, kHistoryTables, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

constexpr const char* kReadOnly = "attempt to write a readonly database";

// A user's home whose history from an earlier run is immutable, with the test
// model and the onboarding done; false when the flag cannot be set.
bool write_immutable_history(const UserHome& home) {
    install_model(home);
    write_onboarded_settings(home);
    const fs::path database = home.data_dir() / "murenta.db";
    write_history(database);
    return testing::set_immutable(database, true);
}

// Clears the flag when the case ends, however it ends.
struct Thaw {
    fs::path file;
    ~Thaw() { testing::set_immutable(file, false); }
};

// The text of the home page's element with this test id; empty when absent.
std::string shown_text(PageInspector& page, const std::string& test_id) {
    return page.evaluate("document.querySelector('[data-testid=" + test_id + "]')?.textContent ?? ''")
        .get<std::string>();
}

TEST_F(EndToEnd, AHistoryThatCannotBeWrittenIsToldAtStartAndAtEachDictationWhoseTextIsStillPasted) {
    const UserHome home = make_home(desktop(), "history-read-only");
    const fs::path database = home.data_dir() / "murenta.db";
    const Thaw thaw{database};
    ASSERT_TRUE(write_immutable_history(home)) << "the immutable flag is needed for this case";

    Program program(desktop(), home);
    struct LogOnThrow {
        Program& program;
        ~LogOnThrow() {
            if (std::uncaught_exceptions() > 0) std::printf("program log:\n%s\n", program.log().c_str());
        }
    } log_on_throw{program};
    EXPECT_TRUE(program.wait_for_log(std::string("[murenta] aviso: o histórico não pode ser salvo: ") + kReadOnly, 30s))
        << program.log();
    auto& page = program.page("main");
    const auto shown = [&](const std::string& test_id) { return shown_text(page, test_id); };
    EXPECT_TRUE(wait_until([&] { return !shown("history-warning").empty(); }, 20s));
    EXPECT_EQ(shown("history-warning"), std::string("o histórico não pode ser salvo: ") + kReadOnly);
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    dictate(page, wav);
    const auto done = wait_for_event(page, "overlay-state", 60s, [](const json& p) { return p["state"] == "done"; });
    ASSERT_TRUE(done) << program.log();
    const auto overlay = window_titled(program.pid(), "Murenta Overlay");
    ASSERT_TRUE(overlay);
    std::this_thread::sleep_for(400ms);  // the overlay page's next frames
    screenshot("history-not-saved-overlay", overlay->x - 40, overlay->y - 40, overlay->width + 80,
               overlay->height + 80);
    // The overlay's sentence is the one red text there (red-400 on the dark card).
    const auto card = grab_screen(overlay->x, overlay->y, overlay->width, overlay->height);
    std::size_t red = 0;
    for (std::size_t i = 0; i + 2 < card.rgb.size(); i += 3)
        red += card.rgb[i] > 180 && card.rgb[i + 1] < 140 && card.rgb[i + 2] < 140;
    EXPECT_GT(red, 100u) << "no red sentence under Concluído";

    const auto pasted = target.wait_for_paste(1, 10s);
    ASSERT_TRUE(pasted) << program.log();
    EXPECT_EQ(pasted->text, kPlainText);
    const auto result = wait_for_event(page, "transcription-result", 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->payload["inserted"], true);
    EXPECT_EQ(result->payload["historyError"], std::string("o ditado não foi salvo no histórico: ") + kReadOnly);
    EXPECT_NE(program.log().find(std::string("[murenta] falha ao salvar histórico: ") + kReadOnly),
              std::string::npos);
    EXPECT_TRUE(history_rows(database).empty());

    // The home page, brought to the front as the user would.
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    desktop().run("xdotool windowactivate --sync " + std::to_string(main_window->id) + " >/dev/null 2>&1");
    EXPECT_TRUE(wait_until([&] { return !shown("history-not-saved").empty(); }, 10s));
    EXPECT_EQ(shown("history-not-saved"), std::string("o ditado não foi salvo no histórico: ") + kReadOnly);
    EXPECT_EQ(shown("history-warning"), std::string("o histórico não pode ser salvo: ") + kReadOnly);
    std::this_thread::sleep_for(500ms);
    screenshot("history-not-saved-home", main_window->x, main_window->y, main_window->width, main_window->height);
}

TEST_F(EndToEnd, AHistoryThatBecomesWritableSavesTheNextDictationAndTheWarningGoes) {
    const UserHome home = make_home(desktop(), "history-writable-again");
    const fs::path database = home.data_dir() / "murenta.db";
    const Thaw thaw{database};
    ASSERT_TRUE(write_immutable_history(home)) << "the immutable flag is needed for this case";

    Program program(desktop(), home);
    const std::string warning = std::string("o histórico não pode ser salvo: ") + kReadOnly;
    EXPECT_TRUE(program.wait_for_log("[murenta] aviso: " + warning, 30s)) << program.log();
    auto& page = program.page("main");
    const auto shown = [&](const std::string& test_id) { return shown_text(page, test_id); };
    ASSERT_TRUE(wait_until([&] { return shown("history-warning") == warning; }, 20s)) << shown("history-warning");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut: " << program.log();

    // The user makes the file writable again (chattr -i) while the program runs.
    ASSERT_TRUE(testing::set_immutable(database, false));
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    dictate(page, wav);
    const auto result = wait_for_event(page, "transcription-result", 60s);
    ASSERT_TRUE(result) << program.log();
    EXPECT_EQ(result->payload["text"], kPlainText);
    EXPECT_FALSE(result->payload.contains("historyError")) << result->payload.dump();
    EXPECT_EQ(program.log().find("[murenta] falha ao salvar histórico"), std::string::npos) << program.log();
    const auto rows = history_rows(database);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, kPlainText);

    // The home page, brought to the front: the warning has gone with the saved row.
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    desktop().run("xdotool windowactivate --sync " + std::to_string(main_window->id) + " >/dev/null 2>&1");
    EXPECT_TRUE(wait_until([&] { return shown("history-warning").empty(); }, 10s)) << shown("history-warning");
    EXPECT_EQ(shown("history-not-saved"), "");
    std::this_thread::sleep_for(500ms);
    screenshot("history-writable-again-home", main_window->x, main_window->y, main_window->width,
               main_window->height);
}

}  // namespace
}  // namespace murenta::e2e
