// Commands and events end to end: page scripts in both real WebKitGTK
// windows invoke the program's commands through the bridge.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "platform/linux/gtk_shell.h"
#include "support/main_loop_source.h"
#include "support/patience.h"

namespace murenta {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the GTK shell with the program's window list and lets page scripts act as the client. Each
// page calls commands through window.__MURENTA__; the test's handler keeps "report" calls for
// itself and passes the others to dispatch_command. The reports collected that way are the
// evidence, checked once run() has returned. The shell must exist before the fixture, which takes
// a pointer to it, and both must be in place before run() starts serving pages.
const char* const page_script = R"JS(
    const host = window.__MURENTA__;
    const failure = async (cmd, args) => {
        try { await host.invoke(cmd, args); return null; } catch (e) { return e; }
    };
    await host.listen("shortcut-changed", (e) => host.invoke("report", {changed: e.payload}));
    await host.listen("recording-state", (e) => host.invoke("report", {recording: e.payload}));
    if (host.label === "main") {
        await host.listen("go", async () => {
            const label = await host.invoke("set_shortcut", {shortcut: {ctrl: true, alt: false, key: "KeyM"}});
            await host.invoke("start_recording", {deviceName: null});
            const info = await host.invoke("stop_recording");
            host.invoke("report", {label, info});
        });
    }
    host.invoke("report", {
        ready: true,
        info: await host.invoke("get_app_info"),
        gain: await host.invoke("get_mic_gain"),
        theme: await failure("set_theme", {theme: "Dark"}),
        badId: await failure("toggle_favorite", {id: "7"}),
        unknown: await failure("get_Settings", {}),
        // Arguments that are no object hold no keys.
        statsFromList: await host.invoke("get_stats", []).catch((e) => e),
        themeFromList: await failure("set_theme", ["light"]),
    });
)JS";

// Both windows of the program, each serving an empty page that runs `script`.
GtkShellConfig page_config(std::string script) {
    GtkShellConfig config;
    config.windows = generated_config().windows;
    // The closure owns the script, so the returned config does not depend on the caller's string.
    // Each request copies the bytes into a new PageAsset.
    config.assets = [script = std::move(script)](std::string_view path) -> std::optional<PageAsset> {
        if (path == "/assets/app.js") return PageAsset{{script.begin(), script.end()}, "text/javascript"};
        // Every path but the script's gets this page, whatever address a window opens. The script
        // has to load as a module because it uses await at top level.
        const std::string_view page =
            "<!doctype html><html><head><meta charset=\"utf-8\">"
            "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script></head><body></body></html>";
        return PageAsset{{page.begin(), page.end()}, "text/html"};
    };
    return config;
}

// Each page registers its listeners, then reports ready. Once both are ready, "go" makes the main
// window change the shortcut and start and stop a recording, and both windows report the events
// they hear.
TEST(CommandBridge, PagesInvokeCommandsAndBothWindowsHearTheEvents) {
    std::vector<std::pair<std::string, json>> reports;
    std::unique_ptr<testing::CommandFixture> fixture;
    Shell* running = nullptr;
    int ready = 0;

    GtkShellConfig config = page_config(page_script);
    // Captured by reference because fixture and running are filled in only after the shell has
    // been created from this config.
    config.commands = [&](std::string_view window, std::string_view command,
                          const std::string& args) -> std::optional<Result<std::string>> {
        if (command != "report") return dispatch_command(fixture->app(), command, args);
        reports.emplace_back(std::string(window), json::parse(args));
        const json& report = reports.back().second;
        // The counter moves only on ready reports, so "go" is sent once, at the second. Sent
        // earlier, it could reach a main window that has no listener yet, and the run would wait
        // for the hang guard.
        if (report.contains("ready") && ++ready == 2) running->emit("go", "null");
        std::size_t heard = 0;
        // Recounted from all reports on each call. Six is two windows times three events: one
        // shortcut change, one "recording" and one "stopped".
        for (const auto& [_, r] : reports) heard += r.contains("changed") + r.contains("recording") * 1;
        const bool replied = std::any_of(reports.begin(), reports.end(),
                                         [](const auto& r) { return r.second.contains("label"); });
        // The main window's reply and the six event reports may arrive in any order, so the run
        // ends only when all of them are in.
        if (replied && heard == 6) running->exit(0);
        return Result<std::string>(std::string("null"));
    };

    auto shell = GtkShell::create(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    running = shell->get();
    fixture = std::make_unique<testing::CommandFixture>(nullptr, running);
    fixture->devices().set_devices({{"Mic", {16000, 1, SampleFormat::F32}, {}}});
    // The script starts recording with a null device name, so a default device is set.
    fixture->devices().set_default_device(0);
    // A hang guard, gone with this frame even when it never fired.
    const testing::MainLoopSource hang_guard(testing::patient(120s), [running] {
        // An exit code other than 0 makes a timed-out run fail the check on the code below.
        running->exit(99);
        return false;
    });
    ::testing::internal::CaptureStdout();
    auto code = (*shell)->run({});
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);

    std::map<std::string, std::vector<json>> by_window;
    // Arrival order is kept within each window, which the event comparison below relies on.
    for (const auto& [window, report] : reports) by_window[window].push_back(report);
    for (const char* window : {"main", "overlay"}) {
        const auto& seen = by_window[window];
        const auto ready_report = std::find_if(seen.begin(), seen.end(), [](const json& r) { return r.contains("ready"); });
        // Stops the test here if a window never reported, since the iterator is dereferenced next.
        ASSERT_NE(ready_report, seen.end()) << window;
        EXPECT_EQ((*ready_report)["info"], json::parse(app_info_json())) << window;
        EXPECT_EQ((*ready_report)["gain"], 1.0);
        // The script's failure() returns the caught error, or null if the command succeeded, so
        // these comparisons also prove that the call was refused.
        EXPECT_EQ((*ready_report)["theme"], "tema inválido: Dark");
        EXPECT_EQ((*ready_report)["badId"],
                  "invalid args `id` for command `toggle_favorite`: invalid type: string \"7\", expected i64");
        // Command names match by exact case: get_settings exists, get_Settings does not.
        EXPECT_EQ((*ready_report)["unknown"], "Command get_Settings not found");
        EXPECT_EQ((*ready_report)["statsFromList"], json::parse(R"({"todayCount":0,"todayWords":0,"todaySeconds":0.0})"));
        EXPECT_EQ((*ready_report)["themeFromList"],
                  "invalid args `theme` for command `set_theme`: command set_theme missing required key theme");
        // Both kinds of event go into one list, so their order relative to each other is checked
        // too.
        std::vector<json> events;
        for (const json& r : seen) {
            if (r.contains("changed")) events.push_back(r["changed"]);
            if (r.contains("recording")) events.push_back(r["recording"]);
        }
        EXPECT_EQ(events, (std::vector<json>{"Ctrl+M", json{{"state", "recording"}}, json{{"state", "stopped"}}}))
            << window;
    }
    const auto& main = by_window["main"];
    const auto replied = std::find_if(main.begin(), main.end(), [](const json& r) { return r.contains("label"); });
    ASSERT_NE(replied, main.end());
    // The invoke reply carries the same text as the event payload: ctrl without alt, and KeyM
    // shown as M.
    EXPECT_EQ((*replied)["label"], "Ctrl+M");
    EXPECT_EQ((*replied)["info"], json::parse(R"({"samples":0,"durationSecs":0.0})"));
    // Locals are destroyed in reverse order, which would end the shell before the fixture that was
    // given a pointer to it. The reset ends the fixture first.
    fixture.reset();
}

// A message that nests 100,000 levels is refused with a reply and the program
// goes on; a 10 MB text still reaches its command whole.
TEST(CommandBridge, DeepNestingIsRefusedAndLargeTextsStillPass) {
    // The deep message is hand-built text posted straight to the message handler, so its reply is
    // parsed here instead of by host.invoke. Asking for the gain last shows that commands are
    // still answered afterwards.
    const char* const script = R"JS(
        const host = window.__MURENTA__;
        const channel = window.webkit.messageHandlers.murenta;
        const deep = JSON.parse(await channel.postMessage(
            '{"cmd":"get_settings","args":{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}}'));
        const text = 'ç'.repeat(5000000);
        await host.invoke("copy_to_clipboard", {text});
        host.invoke("report", {deep, gain: await host.invoke("get_mic_gain")});
    )JS";
    std::vector<std::pair<std::string, json>> reports;
    std::unique_ptr<testing::CommandFixture> fixture;
    Shell* running = nullptr;

    GtkShellConfig config = page_config(script);
    config.commands = [&](std::string_view window, std::string_view command,
                          const std::string& args) -> std::optional<Result<std::string>> {
        if (command != "report") return dispatch_command(fixture->app(), command, args);
        reports.emplace_back(std::string(window), json::parse(args));
        // Each window sends a single report, at the end of its script, so two reports mean both
        // are done.
        if (reports.size() == 2) running->exit(0);
        return Result<std::string>(std::string("null"));
    };

    auto shell = GtkShell::create(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    running = shell->get();
    fixture = std::make_unique<testing::CommandFixture>(nullptr, running);
    // A hang guard, gone with this frame even when it never fired.
    const testing::MainLoopSource hang_guard(testing::patient(120s), [running] {
        running->exit(99);
        return false;
    });
    ::testing::internal::CaptureStdout();
    auto code = (*shell)->run({});
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& [window, report] : reports) {
        EXPECT_EQ(report["deep"], json::parse(R"({"ok":false,"error":"malformed command message: nested deeper than 127 levels"})"))
            << window;
        EXPECT_EQ(report["gain"], 1.0) << window;
    }
    std::string expected;
    // "ç" takes two bytes in UTF-8, so 5,000,000 of them make 10,000,000 bytes. Both windows copy
    // the same text, so it does not matter which one wrote last.
    for (int i = 0; i < 5'000'000; ++i) expected += "ç";
    EXPECT_EQ(fixture->clipboard().text(), expected);
    fixture.reset();
}

}  // namespace
}  // namespace murenta
