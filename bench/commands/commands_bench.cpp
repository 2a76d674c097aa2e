// Command figures. Without arguments: export_history of 100,000 entries in
// each format, each in a child process of its own so that its peak memory is
// its own. With "--bridge" (needs a display): the cost of get_settings,
// get_history over 1,000 entries and set_mic_gain (with its save) from the
// page's invoke to the resolved promise, in the real WebKitGTK view.
#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "app/app_config.h"
#include "audio/recorder.h"
#include "commands/dispatcher.h"
#include "commands/export.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/gtk_shell.h"
#include "platform/tray.h"
#include "settings/settings.h"
#include "stt/engine.h"
#include "../scratch_home.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

struct Program {
    explicit Program(Shell& shell, const fs::path& data_dir) {
        PlatformServices services;
        services.audio_devices = std::make_shared<FakeAudioDevices>();
        services.key_protector = std::make_unique<testing::FakeKeyProtector>();
        services.tray_host = std::make_unique<NullTrayHost>();
        // The lambda copies data_dir because it is handed to App and may be called after the
        // constructor's reference argument is gone. It names the same folder that Db::open gets
        // below.
        app = std::make_unique<App>(shell, std::move(services), [data_dir]() -> Result<fs::path> { return data_dir; });
        // State is looked up by type, as state().get<Db>() does in export_figures, so a command
        // finds its object through the type managed here.
        app->state().manage(std::make_shared<Guarded<Recorder>>(std::make_shared<FakeAudioDevices>()));
        app->state().manage(std::make_shared<Guarded<SttEngine>>());
        app->state().manage(std::make_shared<Guarded<InjectionTarget>>());
        app->state().manage(std::make_shared<Guarded<Settings>>());
        auto db = Db::open(data_dir);
        // Nothing in this program catches this. In an export child it ends the process abnormally,
        // which the parent reports as "(failed)".
        if (!db) throw std::runtime_error(db.error());
        app->state().manage(std::make_shared<Guarded<Db>>(std::move(*db)));
    }
    std::unique_ptr<App> app;
};

// The commands' log lines would bury the figures.
int quiet_stdout() {
    // Text still in the buffer would otherwise follow the descriptor to /dev/null and be lost.
    std::fflush(stdout);
    // Works on the descriptor and not on the stream, so output written past stdio is silenced too.
    // The copy is the way back: hand it to restore_stdout exactly once, which closes it.
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    return saved;
}

void restore_stdout(int saved) {
    // Sends the buffered log lines to /dev/null while descriptor 1 still points there; after the
    // dup2 they would land among the figures.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// The parent fills the history once and closes its connection before the first fork, as an SQLite
// connection must not be carried into a child. The children then open the same file one after
// another.
int export_figures() {
    ScratchHome home;
    constexpr int entries = 100'000;
    fill_history(home.data_dir(), entries);
    std::printf("export_history of %d entries (each format in a fresh process):\n", entries);
    for (const char* format : {"csv", "json", "txt", "md"}) {
        // A child inherits a copy of unflushed output and would print it a second time, which
        // shows when stdout goes to a file or pipe.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            FakeShell shell;
            Program program(shell, home.data_dir());
            const int saved = quiet_stdout();
            // The clock starts after the App is built and the database opened, so neither counts
            // in the export time.
            const auto start = std::chrono::steady_clock::now();
            // For csv the pieces join to {"format":"csv"}.
            auto reply = dispatch_command(*program.app, "export_history", std::string(R"({"format":")") + format + "\"}");
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            restore_stdout(saved);
            // The outer test asks whether there was a reply at all, the inner one whether it
            // succeeded. Exit code 1 makes the parent add "(failed)" to the memory line.
            if (!reply || !*reply) _exit(1);
            // The same file built in memory only, apart from the read and the write.
            auto entries = program.app->state().get<Db>()->lock()->list_history(std::nullopt, false);
            // The entries are already in memory, so this span covers turning them into text and
            // nothing else.
            const auto built_start = std::chrono::steady_clock::now();
            const auto text = export_text(format, *entries);
            const double build_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - built_start).count();
            const auto path = nlohmann::json::parse(reply->value()).get<std::string>();
            std::printf("  %-4s %8.1f ms (of which building %6.1f ms)  %6.1f MB file", format, ms, build_ms,
                        static_cast<double>(text->size()) / 1e6);
            (void)path;
            // _exit does not flush stdio, so the line above would be lost without this.
            std::fflush(stdout);
            // Leaves without running destructors. If the child unwound normally, its copy of home
            // would delete the folder that the parent and the next formats still need.
            _exit(0);
        }
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this one child. On Linux ru_maxrss is in kilobytes, so 51,200
        // prints as 50.0 MB. It is the peak of the child's whole life, including the second read
        // and build made for the building figure.
        wait4(child, &status, 0, &usage);
        std::printf("  peak memory %6.1f MB%s\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
                    WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
    }
    return 0;
}

// Runs as a module, which is what allows await at the top level. Each command gets 20 untimed
// calls first, then its timed rounds strictly one after another. The 95th percentile is an index
// into the sorted spans: 475 of 500, or 190 of 200. The final "report" call carries the figures
// out and ends the run.
const char* const timing_script = R"JS(
    const host = window.__MURENTA__;
    if (host.label !== "main") throw new Error("main only");
    const time = async (cmd, args, rounds) => {
        for (let i = 0; i < 20; ++i) await host.invoke(cmd, args);
        // The page's clock is coarse (1 ms): the mean comes from the whole run.
        const spans = [];
        const begin = performance.now();
        for (let i = 0; i < rounds; ++i) {
            const start = performance.now();
            await host.invoke(cmd, args);
            spans.push(performance.now() - start);
        }
        const mean = (performance.now() - begin) / rounds;
        spans.sort((a, b) => a - b);
        return {mean, p95: spans[Math.floor(rounds * 0.95)], rounds};
    };
    host.invoke("report", {
        get_settings: await time("get_settings", {}, 500),
        get_history: await time("get_history", {search: null, favoritesOnly: false}, 200),
        set_mic_gain: await time("set_mic_gain", {gain: 2}, 200),
    });
)JS";

// Measures the same three commands twice, first by calling dispatch_command directly and then from
// the page, so that the two can be set side by side.
int bridge_figures() {
    ScratchHome home;
    fill_history(home.data_dir(), 1000);
    // This, running and figures are declared ahead of the config because its command handler
    // captures them by reference. program and running must be set before run() starts, since the
    // handler dereferences both.
    std::unique_ptr<Program> program;
    Shell* running = nullptr;
    nlohmann::json figures;
    GtkShellConfig config;
    config.windows = generated_config().windows;
    // Any path ending in .js gets the timing script and any other path gets the page that loads
    // it. The script's type matters: a browser refuses a module that is not served as JavaScript.
    config.assets = [](std::string_view path) -> std::optional<PageAsset> {
        const bool script = path.ends_with(".js");
        const std::string body = script ? timing_script
                                        : "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" "
                                          "src=\"/assets/app.js\"></script></head><body></body></html>";
        return PageAsset{{body.begin(), body.end()}, script ? "text/javascript" : "text/html"};
    };
    config.commands = [&](std::string_view, std::string_view command,
                          const std::string& args) -> std::optional<Result<std::string>> {
        // "report" belongs to this benchmark and is handled here; other commands take the same
        // route as in the direct rounds.
        if (command != "report") return dispatch_command(*program->app, command, args);
        figures = nlohmann::json::parse(args);
        running->exit(0);
        // The reply is JSON text, hence the string "null" for no value.
        return Result<std::string>(std::string("null"));
    };
    auto shell = GtkShell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    running = shell->get();
    program = std::make_unique<Program>(*running, home.data_dir());
    // The same calls without the page: what the bridge adds is the rest.
    std::map<std::string, double> native;
    const std::pair<const char*, const char*> calls[] = {{"get_settings", "{}"},
                                                         {"get_history", R"({"search":null,"favoritesOnly":false})"},
                                                         {"set_mic_gain", R"({"gain":2})"}};
    // Stays in force through the page's run as well, because the commands log there too. It is
    // undone before the exit code is checked, so an early return leaves stdout restored.
    const int saved = quiet_stdout();
    for (const auto& [name, args] : calls) {
        constexpr int rounds = 200;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) (void)dispatch_command(*program->app, name, args);
        // A plain mean over 200 calls with no warm-up, so the first calls count: 50 ms in total
        // gives 0.25 ms.
        native[name] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
    }
    auto code = (*shell)->run({});
    restore_stdout(saved);
    if (!code || *code != 0) return 1;
    std::map<std::string, const char*> notes{
        {"get_settings", ""}, {"get_history", " (1,000 entries)"}, {"set_mic_gain", " (with its save)"}};
    std::printf("invoke to resolved promise in the WebKitGTK view (mean / 95th percentile):\n");
    // These names have to match the keys of the script's report and of native and notes. One
    // missing from the report would read as null, and get<double>() throws on that.
    for (const char* name : {"get_settings", "get_history", "set_mic_gain"}) {
        const auto& f = figures[name];
        std::printf("  %-13s %7.3f ms / %7.3f ms over %d calls (dispatch alone %.3f ms)%s\n", name,
                    f["mean"].get<double>(), f["p95"].get<double>(), f["rounds"].get<int>(), native[name],
                    notes[name]);
    }
    return 0;
}

}  // namespace
}  // namespace murenta

// The flag counts only as the first argument; anything else runs the export figures.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bridge") return murenta::bridge_figures();
    return murenta::export_figures();
}
