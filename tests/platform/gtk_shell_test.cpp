// The real GTK/WebKitGTK shell under the test display: windows, the page
// bridge, events and the refusals.
#include "platform/linux/gtk_shell.h"

#include "app/app_config.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/main_loop_source.h"
#include "support/patience.h"
#include "support/private_home.h"

// Xlib's macros (None, Bool, Status) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murenta {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The initializer runs before main starts the tests, so the environment is registered in time.
// GoogleTest takes ownership of the raw pointer and deletes it, which is why release() gives it up
// here.
[[maybe_unused]] ::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(std::make_unique<testing::PrivateHome>().release());

// One "report" call: the label of the window it came from, as the shell passed it to the command
// hook, and its arguments already parsed.
struct Report {
    std::string window;
    json args;
};

// Serves a tiny page whose module script is the test's own, and collects
// what the pages report through the "report" command.
class ShellHarness {
public:
    // The same script runs in the page of each window, so a script that must act in one of them
    // looks at host.label. Being a module, it may use await at its top level.
    explicit ShellHarness(std::string script) {
        assets_["/index.html"] =
            "<!doctype html><html><head><meta charset=\"utf-8\">"
            "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script></head><body></body></html>";
        assets_["/assets/app.js"] = std::move(script);
    }

    // Called inside the "report" command, on the main thread, before the page gets its reply. Set
    // it before run(). The Report lives in the reports vector, so a reference kept after the
    // handler can dangle when a later report makes the vector grow; copy what is needed later.
    std::function<void(Shell&, const Report&)> on_report;
    std::vector<std::string> opened_urls;
    // Pages here mostly never draw: the later page loads, and the main view
    // shows, at once unless a test waits for the drawing.
    std::chrono::milliseconds first_draw_wait{0};

    // The hooks capture this harness, so it must outlive the shell built from them. The waiting
    // time is copied here, so a test sets first_draw_wait before it calls run().
    GtkShellConfig config() {
        GtkShellConfig config;
        config.windows = generated_config().windows;
        // An unknown path gets the index page. The type follows the entry found, not the path
        // asked for: "/missing.js" falls back to "/index.html" and is served as text/html.
        config.assets = [this](std::string_view path) -> std::optional<PageAsset> {
            auto it = assets_.find(std::string(path));
            if (it == assets_.end()) it = assets_.find("/index.html");
            const bool script = it->first.ends_with(".js");
            return PageAsset{{it->second.begin(), it->second.end()}, script ? "text/javascript" : "text/html"};
        };
        // The hook has three outcomes: a value resolves the page's promise, a failure rejects it
        // with its sentence, and nullopt says that no such command exists, which the shell words
        // itself.
        config.commands = [this](std::string_view window, std::string_view command,
                                 const std::string& args) -> std::optional<Result<std::string>> {
            if (command == "echo") return Result<std::string>(args);
            if (command == "boom") return Result<std::string>(fail("não deu certo"));
            if (command == "report") {
                reports.push_back({std::string(window), json::parse(args)});
                if (on_report) on_report(*shell_, reports.back());
                // A command answers with JSON text, so a report without a result still needs the
                // word null and not an empty string.
                return Result<std::string>(std::string("null"));
            }
            return std::nullopt;
        };
        // Addresses are recorded and no browser is started, so a test can see exactly which ones
        // got through the shell's checks.
        config.open_url = [this](const std::string& url) -> Result<void> {
            opened_urls.push_back(url);
            return {};
        };
        config.first_draw_wait = first_draw_wait;
        return config;
    }

    // Runs the shell until a report handler exits it, or fails once it looks hung.
    int run(const Shell::SetupHook& setup = {}) {
        // GoogleTest's ASSERT macros return void and cannot be used in a function that returns
        // int, hence the recorded failure and the separate return of -1.
        auto created = GtkShell::create(config());
        if (!created) ADD_FAILURE() << created.error();
        if (!created) return -1;
        // The handlers reach the shell through this plain pointer while the local `created` owns
        // it. It must be set before the loop runs, because reports arrive from inside run().
        shell_ = created->get();
        // A hang guard, gone with this call even when it never fired.
        const testing::MainLoopSource hang_guard(testing::patient(120s), [this] {
            // 99 differs from the 0 that the tests expect, so a hung run shows as a failed
            // comparison. Returning false ends the timer after this one call.
            shell_->exit(99);
            return false;
        });
        auto code = (*created)->run(setup);
        EXPECT_TRUE(code) << (code ? "" : code.error());
        // The shell dies with `created` when this call returns, so the pointer must not stay
        // behind.
        shell_ = nullptr;
        return code ? *code : -1;
    }

    std::vector<Report> reports;

private:
    std::map<std::string, std::string> assets_;
    Shell* shell_ = nullptr;
};

// Reads a window property that holds a list of atoms, such as _NET_WM_STATE, as names. The result
// is empty when the property is missing or has another type. At most 64 atoms are read; longer
// lists are cut off.
std::vector<std::string> atom_list_property(Display* display, Window window, const char* property) {
    std::vector<std::string> names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &remaining, &data) == Success &&
        data) {
        // Xlib returns 32-bit format items as an array of C longs, 8 bytes each on 64-bit Linux.
        // Atom is an unsigned long, so the buffer can be read as atoms directly.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
        // Both the property buffer and each atom name above were allocated by Xlib and have to be
        // released with XFree.
        XFree(data);
    }
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The checks run inside the first report, while the main loop is alive and both windows exist;
// after run() returns there would be no shell to ask.
TEST(GtkShell, CreatesMainThenHiddenOverlayWithItsHints) {
    ShellHarness harness("window.__MURENTA__.invoke('report', {loaded: true});");
    bool checked = false;
    harness.on_report = [&](Shell& shell, const Report&) {
        // Both pages send a report, and the loop iterations below can deliver the second one while
        // this handler is still at work. The flag is therefore set before the checks and not after
        // them.
        if (checked) return;
        checked = true;
        ShellWindow* main = shell.window("main");
        ShellWindow* overlay = shell.window("overlay");
        // A failed ASSERT leaves only this lambda, so exit(0) is not reached. The hang guard then
        // ends the run with 99.
        ASSERT_TRUE(main && overlay);
        EXPECT_TRUE(main->is_visible());
        EXPECT_FALSE(overlay->is_visible());
        EXPECT_NE(main->native_handle(), 0u);
        EXPECT_NE(overlay->native_handle(), 0u);

        ASSERT_TRUE(overlay->show());
        // Handles the events already pending, without blocking, so that GTK can carry out the show
        // before the window's properties are read.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // A second connection reads what the X server holds for the windows, independent of what
        // GTK remembers about them.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XSync(display, False);
        const auto state = atom_list_property(display, overlay->native_handle(), "_NET_WM_STATE");
        EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR"));
        EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_PAGER"));
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, overlay->native_handle(), &root, &x, &y, &width, &height, &border, &depth);
        // The harness passes on generated_config().windows unchanged, so these sizes pin the app's
        // window configuration as well as the shell's handling of it.
        EXPECT_EQ(width, 320u);
        EXPECT_EQ(height, 150u);
        EXPECT_EQ(depth, 32u) << "the overlay needs an RGBA visual to be transparent";
        XGetGeometry(display, main->native_handle(), &root, &x, &y, &width, &height, &border, &depth);
        EXPECT_EQ(width, 750u);
        EXPECT_EQ(height, 550u);
        XCloseDisplay(display);
        EXPECT_TRUE(overlay->hide());
        shell.exit(0);
    };
    EXPECT_EQ(harness.run(), 0);
    // An exit code of 0 alone would not prove that the handler got as far as its checks.
    EXPECT_TRUE(checked);
}

// Both kinds of refusal must reject with a bare string, not an Error object, so the page also
// reports the type of what it caught.
TEST(GtkShell, ModuleScriptInvokesCommandsAndFailuresRejectWithThePlainSentence) {
    ShellHarness harness(R"JS(
        const host = window.__MURENTA__;
        const echoed = await host.invoke("echo", {texto: "olá", n: 2});
        let failure = null;
        try { await host.invoke("boom"); } catch (e) { failure = e; }
        let unknown = null;
        try { await host.invoke("no_such_command"); } catch (e) { unknown = e; }
        await host.invoke("report", {label: host.label, echoed, failure, failureType: typeof failure, unknown});
    )JS");
    std::map<std::string, json> by_window;
    harness.on_report = [&](Shell& shell, const Report& report) {
        // Keyed by the window the shell named, so the run ends once both windows have reported, in
        // whichever order they do.
        by_window[report.window] = report.args;
        if (by_window.size() == 2) shell.exit(0);
    };
    ASSERT_EQ(harness.run(), 0);
    for (const char* label : {"main", "overlay"}) {
        const json& args = by_window[label];
        // The key came from the shell and this value from the page's own host.label, so the two
        // sides must agree on which window is which.
        EXPECT_EQ(args["label"], label);
        EXPECT_EQ(args["echoed"], json::parse(R"({"texto":"olá","n":2})"));
        EXPECT_EQ(args["failure"], "não deu certo");
        EXPECT_EQ(args["failureType"], "string");
        EXPECT_EQ(args["unknown"], "Command no_such_command not found");
    }
}

// The main page reports when it starts and, when it draws, once it is about
// to (after a few more calls, time enough for a view shown early to learn
// it); then once its view is shown. The overlay's page reports its start.
constexpr const char* drawing_page = R"JS(
    const host = window.__MURENTA__;
    const report = (step) => host.invoke("report", {step, visibility: document.visibilityState});
    if (host.label === "main") {
        await report("started");
        if (document.readyState !== "complete") await new Promise((r) => addEventListener("load", r, {once: true}));
        if (DRAWS) {
            for (let i = 0; i < 20; ++i) await host.invoke("echo", {i});
            await report("drawing");
            document.body.append(Object.assign(document.createElement("p"), {textContent: "página"}));
        }
        if (document.visibilityState !== "visible")
            await new Promise((r) => document.addEventListener("visibilitychange", r, {once: true}));
        await report("shown");
    } else {
        await report("started");
    }
)JS";

// Runs the page twice. When it draws, the drawing must bring up the main view and let the
// overlay's page load; when it never draws, the end of the wait must do both.
TEST(GtkShell, AViewShownAtStartAppearsOnceItsPageHasDrawnAndTheLaterPageLoadsThen) {
    for (const bool draws : {true, false}) {
        SCOPED_TRACE(draws ? "a page that draws" : "a page that never draws");
        std::string script = drawing_page;
        // Puts a JavaScript literal in place of the five letters DRAWS. Just the first occurrence
        // is replaced, so the script must use the word once.
        script.replace(script.find("DRAWS"), 5, draws ? "true" : "false");
        ShellHarness harness(script);
        // Only the drawing shows the view here; a page that never draws is shown after the wait.
        harness.first_draw_wait = draws ? std::chrono::duration_cast<std::chrono::milliseconds>(testing::patient(600s))
                                        : std::chrono::milliseconds(50);
        std::vector<std::string> steps;
        harness.on_report = [&](Shell& shell, const Report& report) {
            // (The hidden overlay's own visibility is the warm-up's business.)
            steps.push_back(report.window + " " + report.args["step"].get<std::string>() +
                            (report.window == "main" ? " " + report.args["visibility"].get<std::string>() : ""));
            // A drawing page makes four steps: main started, drawing and shown, and overlay
            // started. Without drawing there is no "drawing" step, which leaves three.
            if (steps.size() == (draws ? 4u : 3u)) shell.exit(0);
        };
        ASSERT_EQ(harness.run(), 0);
        if (draws) {
            // The checks below index the vector and take iterators two steps in, so a wrong count
            // has to stop the test here.
            ASSERT_EQ(steps.size(), 4u);
            EXPECT_EQ(steps[0], "main started hidden");
            EXPECT_EQ(steps[1], "main drawing hidden");
            // The overlay's page loaded only once the main page had drawn.
            EXPECT_EQ(std::set<std::string>(steps.begin() + 2, steps.end()),
                      (std::set<std::string>{"main shown visible", "overlay started"}));
        } else {
            // Shown, and the overlay loaded, once the wait was over: seen before or after the start.
            const std::set<std::string> seen(steps.begin(), steps.end());
            EXPECT_TRUE(seen.contains("main shown visible"));
            EXPECT_TRUE(seen.contains("overlay started"));
        }
    }
}

// Each page awaits listen before it reports ready, so its listener is registered before the first
// event is sent. It reports back once it holds 200 payloads.
TEST(GtkShell, EventsFromAnotherThreadReachBothWindowsInOrder) {
    ShellHarness harness(R"JS(
        const host = window.__MURENTA__;
        const seen = [];
        await host.listen("tick", (e) => {
            seen.push(e.payload.n);
            if (seen.length === 200) host.invoke("report", {seen});
        });
        await host.invoke("report", {ready: true});
    )JS");
    // Both counters are touched on the main thread alone, where the handler runs, so they need no
    // lock.
    int ready = 0, done = 0;
    std::thread sender;
    harness.on_report = [&](Shell& shell, const Report& report) {
        // Sending starts at the second ready report. With one page still unregistered, its first
        // ticks could be missed.
        if (report.args.contains("ready") && ++ready == 2) {
            sender = std::thread([&shell] {
                for (int n = 0; n < 200; ++n) shell.emit("tick", "{\"n\":" + std::to_string(n) + "}");
                shell.emit("tock", "{}");  // nobody listens: dropped
            });
        }
        if (report.args.contains("seen")) {
            // Comparing with the full list 0 to 199 catches a lost, doubled or reordered event in
            // one check.
            std::vector<int> expected(200);
            for (int n = 0; n < 200; ++n) expected[static_cast<std::size_t>(n)] = n;
            EXPECT_EQ(report.args["seen"].get<std::vector<int>>(), expected) << report.window;
            if (++done == 2) {
                // Its last emit may still be under way: the shell outlives it.
                if (sender.joinable()) sender.join();
                shell.exit(0);
            }
        }
    };
    EXPECT_EQ(harness.run(), 0);
    // Reached with a running sender only when the loop ended another way, such as through the hang
    // guard. Destroying a std::thread that is still joinable would end the whole process.
    if (sender.joinable()) sender.join();
    EXPECT_EQ(done, 2);
}

// The overlay's script throws before it does anything, so a single report arrives. The page sends
// it 700 ms after trying to navigate away; had the navigation gone through, the page and its timer
// would be gone and nothing would be reported.
TEST(GtkShell, RefusesOtherPluginKeysNavigationAwayAndOutOfScopeAddresses) {
    ShellHarness harness(R"JS(
        const host = window.__MURENTA__;
        const outcome = async (cmd, args) => {
            try { await host.invoke(cmd, args); return "ok"; } catch (e) { return String(e); }
        };
        if (host.label !== "main") throw new Error("main only");
        const results = {
            hide: await outcome("plugin:window|hide", {}),
            register: await outcome("plugin:global-shortcut|register", {shortcut: "Ctrl+A"}),
            https: await outcome("plugin:opener|open_url", {url: "https://murenta.app/ajuda"}),
            capitals: await outcome("plugin:opener|open_url", {url: "HTTPS://murenta.app/"}),
            withProgram: await outcome("plugin:opener|open_url", {url: "https://murenta.app/", with: "firefox"}),
            popup: window.open("https://example.com/") === null ? "blocked" : "opened",
            // Refused in the page: a registration is not waited for.
            unnamedListen: await host.listen(7, () => {}).then(() => "ok", (e) => String(e)),
        };
        location.href = "https://example.com/";
        setTimeout(() => host.invoke("report", {results, stillAt: location.href}), 700);
    )JS");
    harness.on_report = [](Shell& shell, const Report&) { shell.exit(0); };
    ASSERT_EQ(harness.run(), 0);
    ASSERT_EQ(harness.reports.size(), 1u);
    const json& results = harness.reports[0].args["results"];
    // A refusal has to name the command or address it refuses, so the tests look for that text and
    // leave the rest of the wording free.
    EXPECT_NE(results["hide"].get<std::string>().find("plugin:window|hide"), std::string::npos);
    EXPECT_NE(results["register"].get<std::string>().find("plugin:global-shortcut|register"), std::string::npos);
    EXPECT_EQ(results["https"], "ok");
    EXPECT_NE(results["capitals"].get<std::string>().find("HTTPS://murenta.app/"), std::string::npos);
    EXPECT_NE(results["withProgram"], "ok");
    EXPECT_EQ(results["popup"], "blocked");
    EXPECT_NE(results["unnamedListen"].get<std::string>().find("invalid args for command listen"), std::string::npos);
    EXPECT_EQ(harness.reports[0].args["stillAt"], "murenta://localhost/index.html");
    // Just the one accepted address reached the hook, so the refusals happened before anything was
    // opened.
    EXPECT_EQ(harness.opened_urls, std::vector<std::string>{"https://murenta.app/ajuda"});
}

TEST(GtkShell, RunOnMainRunsInlineOnTheMainThreadAndWaitsFromOthers) {
    ShellHarness harness("window.__MURENTA__.invoke('report', {});");
    std::thread worker;
    // Written by the worker and read by the timer on the main thread, hence atomic.
    std::atomic<bool> answered{false};
    // Declared outside the handler that fills it, because the timer must go on after that handler
    // has returned.
    std::optional<testing::MainLoopSource> end_after_worker;
    harness.on_report = [&](Shell& shell, const Report& report) {
        if (report.window != "main") return;
        // The loop is busy with this very handler, so a task that was queued and waited for here
        // would never run. Inline is the one way that works.
        EXPECT_EQ(shell.run_on_main([&] { return shell.on_main_thread(); }), true);
        // The worker and the timer both run on after this handler has returned, so they copy this
        // pointer.
        Shell* const running = &shell;
        // Joining the thread here would hang: its task needs the main loop, which goes on only
        // when this handler returns. The timer below joins it instead.
        worker = std::thread([running, &answered] {
            EXPECT_FALSE(running->on_main_thread());
            // The answer is 42 only if the task ran on the main thread and its value came back to
            // the waiting worker; a task run on the worker itself would give 0.
            const int answer = running->run_on_main([running] { return running->on_main_thread() ? 42 : 0; });
            EXPECT_EQ(answer, 42);
            answered = true;
        });
        // The loop ends only once the worker is over: no call of it may
        // outlive the shell.
        end_after_worker.emplace(5ms, [&, running] {
            // True keeps the timer going for another 5 ms; false, after the join and the exit,
            // ends it.
            if (!answered) return true;
            worker.join();
            running->exit(0);
            return false;
        });
    };
    EXPECT_EQ(harness.run(), 0);
    if (worker.joinable()) worker.join();
}

// Once the tray's quit has asked for the end, the loop runs nothing more, so
// nothing may wait for it: a pipeline that hands its paste to the main thread
// would otherwise keep the process alive for ever.
TEST(GtkShell, AfterExitNothingWaitsForTheLoopAndWhatWasQueuedBeforeStillRuns) {
    ShellHarness harness("window.__MURENTA__.invoke('report', {});");
    bool queued_before_ran = false;
    bool posted_after_ran = false;
    bool posted_after_destroyed = false;
    std::vector<std::string> worker_answers;
    harness.on_report = [&](Shell& shell, const Report& report) {
        if (report.window != "main") return;
        // Queued before the exit, so it must still run although the loop has been told to end.
        shell.post([&] { queued_before_ran = true; });
        shell.exit(0);
        shell.exit(7);  // a second quit changes nothing

        // Destroyed unrun before post returns, on the posting thread.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        // The task holds a second reference to the value. Once held is reset, the watch expires
        // only if the task was destroyed too: the count goes from 2 to 1 when post drops the task,
        // then to 0.
        shell.post([&posted_after_ran, held] { posted_after_ran = true; });
        held.reset();
        posted_after_destroyed = watch.expired();

        // From another thread: a Result task fails with the sentence at once
        // and any other task throws, instead of waiting for ever.
        std::thread worker([&] {
            bool ran = false;
            const auto started = std::chrono::steady_clock::now();
            // The task's return type decides how the refusal arrives: a Result can carry the
            // sentence kMainLoopEnded as its error.
            const Result<int> answer = shell.run_on_main([&]() -> Result<int> {
                ran = true;
                return 1;
            });
            worker_answers.push_back(answer ? "ran" : answer.error());
            const Result<void> nothing = shell.run_on_main([&]() -> Result<void> {
                ran = true;
                return {};
            });
            worker_answers.push_back(nothing ? "ran" : nothing.error());
            // A task that returns a plain bool has no room for an error, so the refusal comes as
            // an exception.
            try {
                (void)shell.run_on_main([&] { return (ran = true); });
                worker_answers.push_back("ran");
            } catch (const std::future_error&) {
                worker_answers.push_back("future_error");
            }
            EXPECT_FALSE(ran);
            EXPECT_LT(std::chrono::steady_clock::now() - started, testing::patient(std::chrono::seconds(2)));
        });
        // Joining inside the handler works only because none of the worker's calls wait for the
        // loop, which stands still until the handler returns.
        worker.join();
        // On the main thread a task still runs inline.
        EXPECT_EQ(shell.run_on_main([]() -> Result<int> { return 5; }).value(), 5);
    };
    // 0 and not 7: the first exit sets the code.
    EXPECT_EQ(harness.run(), 0);
    EXPECT_TRUE(queued_before_ran);
    EXPECT_FALSE(posted_after_ran);
    EXPECT_TRUE(posted_after_destroyed);
    EXPECT_EQ(worker_answers, (std::vector<std::string>{std::string(Shell::kMainLoopEnded),
                                                        std::string(Shell::kMainLoopEnded), "future_error"}));
}

}  // namespace
}  // namespace murenta
