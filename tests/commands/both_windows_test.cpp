// The program's own page in both real WebKitGTK windows, over the real
// command table: what each window's store asks for when an event reaches
// both windows.
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_config.h"
#include "app/assets.h"
#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "db/db.h"
#include "platform/linux/gtk_shell.h"
#include "scripted_model.h"
#include "stt/engine.h"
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

struct Asked {
    Call call;
    bool after = false;                // asked once the events were out
    std::optional<std::string> reply;  // as the page gets it ("error: ..." for a failure), once given
};

struct PagesRun {
    std::vector<Asked> asked;  // every command the pages asked for, in order
    std::string output;        // the program's log lines
    std::string hung;          // what the run still waited for when its hang guard ended it

    // The commands asked for once the events were out.
    std::vector<Call> after() const {
        std::vector<Call> out;
        for (const auto& a : asked)
            if (a.after) out.push_back(a.call);
        return out;
    }
    // The first command `window` asked for that `matches`, before or after the events; null when none.
    const Asked* find(bool after, std::string_view window, std::string_view command,
                      std::string_view args_piece = {}) const {
        for (const auto& a : asked)
            if (a.after == after && a.call.window == window && a.call.command == command &&
                a.call.args.find(args_piece) != std::string::npos)
                return &a;
        return nullptr;
    }
    bool answered(bool after, std::string_view window, std::string_view command,
                  std::string_view args_piece = {}) const {
        const Asked* a = find(after, window, command, args_piece);
        return a && a->reply;
    }
};

// What a run shows when one of its checks fails: the commands and how far they got.
std::string describe(const PagesRun& run) {
    std::string out = run.hung.empty() ? "" : "gave up waiting for " + run.hung + "\n";
    for (const auto& a : run.asked)
        out += std::string(a.after ? "after  " : "before ") + a.call.window + " " + a.call.command + " " +
               a.call.args + (a.reply ? " -> " + a.reply->substr(0, 80) : " (no reply)") + "\n";
    return out;
}

// A run of the pages, as a test wants it.
struct Script {
    // Before the windows open.
    std::function<void(testing::CommandFixture&)> prepare = {};
    // The sidebar entry (its height in the main window) to open before the
    // events; 0 to stay on the first page.
    int page_y = 0;
    // Awaited too before the events: what the page must have shown first.
    std::function<bool(const PagesRun&)> ready = {};
    std::string ready_is = "";
    // On the main loop, right before the events go out.
    std::function<void(testing::CommandFixture&)> before_events = {};
    // Sent in this order to every window.
    std::vector<std::pair<std::string, std::string>> events = {};
    // Everything the test checks has come. Called on the test's own thread,
    // which may take the app's locks.
    std::function<bool(const PagesRun&, testing::CommandFixture&)> done = {};
    std::string done_is = "";
    // For checks that nothing more comes: once done, the run goes on until
    // the pages have asked for nothing for this long. The pages react to
    // their own replies later and unseen, so only a pause can tell.
    std::chrono::milliseconds quiet{0};
    // Saved once done and the window's picture has settled.
    std::string shot = "";
};

using namespace std::chrono_literals;

// Whether the sidebar entry at height `y` is drawn as the current page: its
// background is lighter than the sidebar's, and lighter than under the pointer.
bool shows_current_entry(const testing::Capture& c, int y) {
    if (c.width < 220 || c.height <= y) return false;
    const auto pixel = c.at(200, y);
    return testing::red(pixel) >= 27 && testing::red(pixel) <= 48 && testing::blue(pixel) >= testing::red(pixel);
}

// The test's own side of a run, on a thread of its own: it clicks, waits for
// what the pages ask for and ends the run once everything has come. Each
// wait is a hang guard, stretched by the tests' patience.
class Driver {
public:
    Driver(const Script& script, std::mutex& lock, PagesRun& run, Shell& shell, testing::CommandFixture& fixture,
           std::atomic<bool>& sent)
        : script_(script), lock_(lock), run_(run), shell_(shell), fixture_(fixture), sent_(sent) {
        thread_ = std::thread([this] { drive(); });
    }
    ~Driver() {
        ended_ = true;
        thread_.join();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    // Polls `holds` on a snapshot of the run until it holds; false (and the
    // run ended with code 99) when `limit` passes first or the run ended.
    bool await(const std::string& what, std::chrono::milliseconds limit, const std::function<bool()>& holds) {
        const bool came = testing::eventually([&] { return ended_ || holds(); }, limit, 20ms) && !ended_;
        if (!came) give_up(what);
        return came;
    }
    bool await_run(const std::string& what, std::chrono::milliseconds limit,
                   const std::function<bool(const PagesRun&)>& holds) {
        return await(what, limit, [&] {
            std::lock_guard guard(lock_);
            return holds(run_);
        });
    }
    void give_up(const std::string& what) {
        {
            std::lock_guard guard(lock_);
            if (run_.hung.empty()) run_.hung = what;
        }
        shell_.exit(99);
    }

    void drive() {
        // get_cloud_stt is the last load of a store's start-up.
        if (!await_run("both stores' start-up", 120s, [](const PagesRun& r) {
                return r.answered(false, "main", "get_cloud_stt") && r.answered(false, "overlay", "get_cloud_stt");
            }))
            return;
        testing::XDisplay x;
        const unsigned long window = x.wait_for_window(::getpid(), "Murenta", 20s);
        if (script_.page_y != 0 && !open_page(x, window)) return;
        if (script_.ready && !await_run(script_.ready_is, 60s, script_.ready)) return;
        const testing::Capture before = x.capture(window);
        shell_.post([this] {
            if (script_.before_events) script_.before_events(fixture_);
            sent_ = true;
            for (const auto& [event, payload] : script_.events) shell_.emit(event, payload);
        });
        if (!await(script_.done_is, 60s, [&] {
                const PagesRun seen = snapshot();
                return script_.done(seen, fixture_);
            }))
            return;
        if (script_.quiet.count() > 0) wait_for_quiet();
        if (!script_.shot.empty()) shoot(x, window, before);
        shell_.exit(0);
    }

    PagesRun snapshot() {
        std::lock_guard guard(lock_);
        return run_;
    }

    // Clicks the entry until the page shows it as current: before the page
    // is drawn and listening, a click does nothing.
    bool open_page(testing::XDisplay& x, unsigned long window) {
        auto clicked = std::chrono::steady_clock::time_point{};
        return await("the sidebar entry at height " + std::to_string(script_.page_y) + " to open", 60s, [&] {
            if (window == 0) return false;
            x.raise(window);
            if (shows_current_entry(x.capture(window), script_.page_y)) return true;
            if (std::chrono::steady_clock::now() - clicked > 1s) {
                x.click(window, 80, script_.page_y);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        });
    }

    void wait_for_quiet() {
        std::size_t count = snapshot().asked.size();
        auto changed = std::chrono::steady_clock::now();
        testing::eventually([&] {
            const std::size_t now = snapshot().asked.size();
            if (now != count) count = now, changed = std::chrono::steady_clock::now();
            return ended_ || std::chrono::steady_clock::now() - changed >= testing::patient(script_.quiet);
        }, 30s, 20ms);
    }

    // A picture for the eye, not a check: taken once the window has changed
    // since the events and then holds still (or when the guard has passed).
    void shoot(testing::XDisplay& x, unsigned long window, const testing::Capture& before) {
        testing::Capture last;
        int still = 0;
        testing::eventually([&] {
            x.raise(window);
            testing::Capture now = x.capture(window);
            const bool moved = !now.empty() && now.pixels != before.pixels;
            still = moved && now.pixels == last.pixels ? still + 1 : 0;
            last = std::move(now);
            return ended_ || still >= 3;
        }, 10s, 100ms);
        if (!last.empty()) last.save_png(testing::shots_dir() / script_.shot);
    }

    const Script& script_;
    std::mutex& lock_;
    PagesRun& run_;
    Shell& shell_;
    testing::CommandFixture& fixture_;
    std::atomic<bool>& sent_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Starts both windows with the real page and plays `script`: waits until both
// stores have run their start-up (and what the script waits for first), sends
// the events to every window, and ends once what the test checks has come.
PagesRun run_pages(const Script& script) {
    PagesRun run;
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
    std::mutex lock;  // over `run` while the pages run: the replies come from any thread
    std::atomic<bool> sent{false};

    GtkShellConfig config;
    config.windows = generated_config().windows;
    config.assets = [&assets](std::string_view path) -> std::optional<PageAsset> {
        auto served = serve_asset(assets, path);
        if (!served) return std::nullopt;
        return PageAsset{std::move(served->bytes), std::string(served->mime)};
    };
    config.deferred_commands = [&](std::string_view window, std::string_view command, const std::string& args,
                                   CommandReply reply) {
        std::size_t index = 0;
        {
            std::lock_guard guard(lock);
            index = run.asked.size();
            run.asked.push_back({{std::string(window), std::string(command), args}, sent.load(), std::nullopt});
        }
        reply = [&run, &lock, index, reply = std::move(reply)](Result<std::string> result) {
            std::string seen = result ? result.value() : "error: " + result.error();
            reply(std::move(result));
            std::lock_guard guard(lock);
            run.asked[index].reply = std::move(seen);
        };
        return dispatch_command_deferred(fixture->app(), command, args, std::move(reply));
    };

    auto shell = GtkShell::create(std::move(config));
    EXPECT_TRUE(shell) << shell.error();
    if (!shell) return run;
    fixture = std::make_unique<testing::CommandFixture>(nullptr, shell->get());
    if (script.prepare) script.prepare(*fixture);
    ::testing::internal::CaptureStdout();
    const auto code = [&] {
        Driver driver(script, lock, run, **shell, *fixture, sent);
        return (*shell)->run({});
    }();
    fixture->app().workers().wait_idle();
    run.output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(code) << code.error();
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

TEST(BothWindows, AFinishedDownloadLoadsTheModelOnce) {
    const auto run = run_pages({
        .prepare =
            [](testing::CommandFixture& f) {
                const fs::path models = f.data_dir() / "models";
                fs::create_directories(models);
                tools::ScriptedModel model;
                model.dims = tools::test_dims();
                model.default_text = tools::split_script(" olá");
                ASSERT_EQ(tools::write_scripted_model(model, tools::FileCut::none, models / "ggml-base-q5_1.bin"), "");
                ASSERT_EQ(f.call("set_onboarding_done", R"({"done":true})"), "null");
            },
        .page_y = 254,  // "Modelos"
        .events = {{"model-download-progress",
                    R"({"modelId":"base-q5_1","percent":100,"downloadedBytes":10,"totalBytes":10})"}},
        // The load, and both windows' reading of the status it reports.
        .done =
            [loaded_at = std::optional<std::size_t>()](const PagesRun& r, testing::CommandFixture& f) mutable {
                if (!r.find(true, "main", "load_model")) return false;
                if (!loaded_at) {
                    if (f.app().state().get<SttEngine>()->lock()->model_id() != "base-q5_1") return false;
                    loaded_at = r.asked.size();  // its status report is out by now
                }
                bool main = false, overlay = false;
                for (std::size_t i = *loaded_at; i < r.asked.size(); ++i) {
                    main = main || (r.asked[i].call.window == "main" && r.asked[i].call.command == "get_stt_status");
                    overlay = overlay ||
                              (r.asked[i].call.window == "overlay" && r.asked[i].call.command == "get_stt_status");
                }
                return main && overlay;
            },
        .done_is = "the model's load and both windows' status reads after it",
        .quiet = 1s,
        .shot = "both-windows-models.png",
    });
    ASSERT_EQ(run.hung, "") << describe(run);
    EXPECT_EQ(of_command(run.after(), "load_model"),
              (std::vector<Call>{{"main", "load_model", R"({"modelId":"base-q5_1"})"}}));
    EXPECT_EQ(occurrences(run.output, "[murenta] modelo base-q5_1 carregado\n"), 1u) << run.output;
    // Both windows still learn that the model is installed.
    std::map<std::string, int> status;
    for (const auto& call : of_command(run.after(), "get_stt_status")) ++status[call.window];
    EXPECT_GE(status["main"], 1);
    EXPECT_GE(status["overlay"], 1);
}

// Away from the history page neither window reads the history again: only
// the main window's statistics follow a dictation.
TEST(BothWindows, OnlyTheMainWindowReloadsAfterADictation) {
    const auto run = run_pages({
        .prepare =
            [](testing::CommandFixture& f) {
                auto db = f.app().state().get<Db>()->lock();
                for (int i = 0; i < 3; ++i)
                    ASSERT_TRUE(db->insert_transcription("ditado às dez", 1.5f, "pt", "base-q5_1"));
            },
        // Each window answers the second event with a status read, after
        // whatever it asked for on the first.
        .events = {{"history-updated", "null"}, {"stt-status-changed", "null"}},
        .done =
            [](const PagesRun& r, testing::CommandFixture&) {
                return r.find(true, "main", "get_stats") && r.find(true, "main", "get_stt_status") &&
                       r.find(true, "overlay", "get_stt_status");
            },
        .done_is = "the main window's statistics and both windows' status reads",
        .quiet = 1s,
    });
    ASSERT_EQ(run.hung, "") << describe(run);
    std::vector<Call> reloads;
    for (const auto& call : run.after())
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
    const std::string newest = "Ditado novo: conferir a ata às 16h30 e ligar para a Conceição.";
    constexpr std::string_view first_page = R"("offset":0,)";
    const auto run = run_pages({
        .prepare =
            [](testing::CommandFixture& f) {
                fill_history(f.data_dir(), 3000);
                ASSERT_EQ(f.call("set_onboarding_done", R"({"done":true})"), "null");
            },
        .page_y = 174,  // "Histórico"
        // Shown since before the dictation: the page sees the reload alone.
        .ready =
            [](const PagesRun& r) {
                return r.answered(false, "main", "get_history") && r.answered(false, "main", "count_history");
            },
        .ready_is = "the history page's first list and count",
        .before_events =
            [&](testing::CommandFixture& f) {
                ASSERT_TRUE(f.app().state().get<Db>()->lock()->insert_transcription(newest, 1.5f, "pt", "base-q5_1"));
            },
        .events = {{"history-updated", "null"}},
        .done =
            [&](const PagesRun& r, testing::CommandFixture&) {
                return r.answered(true, "main", "get_history", first_page) && r.find(true, "main", "count_history");
            },
        .done_is = "the reload's first page of the list, and its count",
        .shot = "both-windows-history.png",
    });
    ASSERT_EQ(run.hung, "") << describe(run);
    const Asked* reload = run.find(true, "main", "get_history", first_page);
    ASSERT_TRUE(reload && reload->reply) << describe(run);
    const std::string& list = *reload->reply;
    // Newest first, numbers with a point, one window of the list.
    EXPECT_TRUE(list.starts_with(R"([{"id":3001,"text":")" + newest + R"(","durationSecs":1.5,)")) << list.substr(0, 200);
    EXPECT_TRUE(list.ends_with("}]")) << list.substr(list.size() < 200 ? 0 : list.size() - 200);
    EXPECT_EQ(occurrences(list, R"({"id":)"), 50u);
    std::vector<Call> counts = of_command(run.after(), "count_history");
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back().window, "main");
}

}  // namespace
}  // namespace murenta
