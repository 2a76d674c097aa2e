// The program's own page in both real WebKitGTK windows, over the real
// command table: what each window's store asks for when an event reaches
// both windows.
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/assets.h"
#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "db/db.h"
#include "platform/linux/gtk_shell.h"
#include "scripted_model.h"
#include "support/main_loop_source.h"
#include "support/patience.h"
#include "support/private_display.h"
#include "support/x_window.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

struct Call {
    std::string window;
    std::string command;
    std::string args;
    bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* out) { *out << call.window << " " << call.command << " " << call.args; }

struct Run {
    std::vector<Call> after;  // the commands asked for once `event` was sent
    std::string output;       // the program's log lines
    std::string last_main_history;  // the last get_history reply to "main"
};

// Timers on the main loop that go with their owner, fired or not: theirs
// point at the run's own objects.
class Timers {
public:
    // Runs `task` on the main loop after `delay`. Main thread.
    void after(std::chrono::milliseconds delay, std::function<void()> task) {
        sources_.push_back(std::make_unique<testing::MainLoopSource>(delay, [task = std::move(task)] {
            task();
            return false;
        }));
    }

private:
    std::vector<std::unique_ptr<testing::MainLoopSource>> sources_;
};

// Starts both windows with the real page, waits until both stores have run
// their start-up, sends `event` with `payload` to every window, and records
// what the pages ask for in the next `watch_ms` milliseconds. Both waits are
// stretched by the tests' patience: a slower machine needs them longer.
Run run_pages(const std::function<void(testing::CommandFixture&)>& prepare, const std::string& event,
              const std::string& payload, unsigned watch_ms,
              const std::function<void(testing::CommandFixture&)>& before_event = {}, unsigned settle_ms = 500) {
    Run run;
    // The windows, the clicks and the pictures on an X server of the test's
    // own. It lives as long as the process: GDK keeps its connection open.
    static testing::PrivateDisplay screen;
    if (!screen.ok()) {
        ADD_FAILURE() << "no X server of the test's own";
        return run;
    }
    screen.make_default();
    const AssetSource assets(embedded_asset_table());
    std::unique_ptr<testing::CommandFixture> fixture;
    std::map<std::string, bool> loaded;
    bool sent = false;
    Shell* running = nullptr;
    Timers timers;

    GtkShellConfig config;
    config.windows = generated_config().windows;
    config.assets = [&assets](std::string_view path) -> std::optional<PageAsset> {
        auto served = serve_asset(assets, path);
        if (!served) return std::nullopt;
        return PageAsset{std::move(served->bytes), std::string(served->mime)};
    };
    config.deferred_commands = [&](std::string_view window, std::string_view command, const std::string& args,
                                   CommandReply reply) {
        if (sent) run.after.push_back({std::string(window), std::string(command), args});
        // get_cloud_stt is the last load of a store's start-up.
        if (command == "get_cloud_stt") loaded[std::string(window)] = true;
        if (!sent && loaded["main"] && loaded["overlay"]) {
            sent = true;
            // Let the last start-up replies land before the event goes out.
            timers.after(testing::patient(std::chrono::milliseconds(settle_ms)), [&, watch_ms] {
                if (before_event) before_event(*fixture);
                running->emit(event, payload);
                timers.after(testing::patient(std::chrono::milliseconds(watch_ms)), [&] { running->exit(0); });
            });
        }
        if (window == "main" && command == "get_history") {
            reply = [&run, reply = std::move(reply)](Result<std::string> result) {
                run.last_main_history = result ? result.value() : "error: " + result.error();
                reply(std::move(result));
            };
        }
        return dispatch_command_deferred(fixture->app(), command, args, std::move(reply));
    };

    auto shell = GtkShell::create(std::move(config));
    EXPECT_TRUE(shell) << shell.error();
    if (!shell) return run;
    running = shell->get();
    fixture = std::make_unique<testing::CommandFixture>(nullptr, running);
    prepare(*fixture);
    timers.after(testing::patient(std::chrono::seconds(120)), [running] { running->exit(99); });  // hang guard
    ::testing::internal::CaptureStdout();
    auto code = (*shell)->run({});
    fixture->app().workers().wait_idle();
    run.output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(code && *code == 0) << (code ? "timed out before both pages loaded" : code.error());
    return run;
}

std::vector<Call> of_command(const std::vector<Call>& calls, std::string_view command) {
    std::vector<Call> out;
    for (const auto& call : calls)
        if (call.command == command) out.push_back(call);
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// Clicks the main window's sidebar entry at height `y` a few times, two
// seconds apart, once the window exists: the page takes the click once drawn.
std::thread click_sidebar(int y) {
    return std::thread([y] {
        testing::XDisplay x;
        const auto window = x.wait_for_window(::getpid(), "Murenta", std::chrono::seconds(20));
        if (!window) return;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            x.raise(window);
            x.click(window, 80, y);
        }
    });
}

// Saves the main window's picture as `name` after `ms` milliseconds (more on
// a slower machine), on a thread the test joins.
std::thread shoot_after(int ms, std::string name) {
    return std::thread([ms, name = std::move(name)] {
        std::this_thread::sleep_for(testing::patient(std::chrono::milliseconds(ms)));
        testing::XDisplay x;
        const auto window = x.find_window(::getpid(), "Murenta");
        if (!window) return;
        x.raise(window);
        x.capture(window).save_png(testing::shots_dir() / name);
    });
}

TEST(BothWindows, AFinishedDownloadLoadsTheModelOnce) {
    std::thread clicker, shooter;
    const auto run = run_pages(
        [&](testing::CommandFixture& f) {
            const fs::path models = f.data_dir() / "models";
            fs::create_directories(models);
            tools::ScriptedModel model;
            model.dims = tools::test_dims();
            model.default_text = tools::split_script(" olá");
            ASSERT_EQ(tools::write_scripted_model(model, tools::FileCut::none, models / "ggml-base-q5_1.bin"), "");
            ASSERT_EQ(f.call("set_onboarding_done", R"({"done":true})"), "null");
            clicker = click_sidebar(254);  // "Modelos"
        },
        "model-download-progress", R"({"modelId":"base-q5_1","percent":100,"downloadedBytes":10,"totalBytes":10})",
        3000, [&](testing::CommandFixture&) { shooter = shoot_after(2000, "both-windows-models.png"); }, 7000);
    if (clicker.joinable()) clicker.join();
    if (shooter.joinable()) shooter.join();
    EXPECT_EQ(of_command(run.after, "load_model"), (std::vector<Call>{{"main", "load_model", R"({"modelId":"base-q5_1"})"}}));
    EXPECT_EQ(occurrences(run.output, "[murenta] modelo base-q5_1 carregado\n"), 1u) << run.output;
    // Both windows still learn that the model is installed.
    std::map<std::string, int> status;
    for (const auto& call : of_command(run.after, "get_stt_status")) ++status[call.window];
    EXPECT_GE(status["main"], 1);
    EXPECT_GE(status["overlay"], 1);
}

// Away from the history page neither window reads the history again: only
// the main window's statistics follow a dictation.
TEST(BothWindows, OnlyTheMainWindowReloadsAfterADictation) {
    const auto run = run_pages(
        [](testing::CommandFixture& f) {
            auto db = f.app().state().get<Db>()->lock();
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->insert_transcription("ditado às dez", 1.5f, "pt", "base-q5_1"));
        },
        "history-updated", "null", 1500);
    std::vector<Call> reloads;
    for (const auto& call : run.after)
        if (call.command == "get_history" || call.command == "count_history" || call.command == "get_stats")
            reloads.push_back(call);
    EXPECT_EQ(reloads, (std::vector<Call>{{"main", "get_stats", "{}"}}));
}

// Fills the history in one transaction (one commit per entry would take long).
void fill_history(const fs::path& data_dir, int count) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir / "murenta.db").c_str(), &connection), SQLITE_OK);
    sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(connection,
                       "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at) "
                       "VALUES (?1, 2.5, 'pt', 'base-q5_1', 0, '2026-12-15 09:30:00')",
                       -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string text = "Ditado antigo número " + std::to_string(i) + ": revisar o orçamento da reunião.";
        sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
}

// The history page of the main window over a long history: the dictation
// just stored shows on top, and the reload reads the count and one window of
// the list, not the whole of it.
TEST(BothWindows, TheHistoryPageShowsTheNewDictationOnTopOfALongHistory) {
    std::thread clicker, shooter;
    const std::string newest = "Ditado novo: conferir a ata às 16h30 e ligar para a Conceição.";
    const auto run = run_pages(
        [&](testing::CommandFixture& f) {
            fill_history(f.data_dir(), 3000);
            ASSERT_EQ(f.call("set_onboarding_done", R"({"done":true})"), "null");
            clicker = click_sidebar(174);  // "Histórico"
        },
        "history-updated", "null", 3000,
        [&](testing::CommandFixture& f) {
            // Shown since before the dictation: the page sees the reload alone.
            ASSERT_TRUE(f.app().state().get<Db>()->lock()->insert_transcription(newest, 1.5f, "pt", "base-q5_1"));
            shooter = shoot_after(1500, "both-windows-history.png");  // once the reload has landed
        },
        7000);
    if (clicker.joinable()) clicker.join();
    if (shooter.joinable()) shooter.join();
    // Newest first, numbers with a point, one window of the list.
    EXPECT_EQ(run.last_main_history.rfind(R"([{"id":3001,"text":")" + newest + R"(","durationSecs":1.5,)", 0), 0u)
        << run.last_main_history.substr(0, 200);
    EXPECT_EQ(run.last_main_history.substr(run.last_main_history.size() - 2), "}]");
    EXPECT_EQ(occurrences(run.last_main_history, R"({"id":)"), 50u);
    std::vector<Call> counts = of_command(run.after, "count_history");
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back().window, "main");
}

}  // namespace
}  // namespace murenta
