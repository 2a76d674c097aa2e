// How long the main thread is kept busy after a dictation when the history is
// long: the real page in both real WebKitGTK windows, the real setup hook and
// command table over a real SQLite file of 10,000 and 50,000 entries, and
// "history-updated" sent from a worker thread right after the insert, as a
// dictation sends it. A high-priority heartbeat on the main loop measures
// the longest stretch in which the loop answered nothing (tray, shortcut and
// page commands all wait that long). Needs a display (Xvfb with a window
// manager, as scripts/test sets up). Prints its figures; asserts nothing.
#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_config.h"
#include "app/assets.h"
#include "app/startup.h"
#include "commands/dispatcher.h"
#include "db/db.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_opener.h"
#include "platform/linux/gtk_shell.h"
#include "platform/tray.h"
#include "../scratch_home.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int dictations = 3;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The longest gap between two beats of a high-priority timer on the main
// loop, since the last reset. Its timer goes with it.
class Heartbeat {
public:
    Heartbeat() : source_(g_timeout_add_full(G_PRIORITY_HIGH, 1, &Heartbeat::beat, this, nullptr)) {}
    ~Heartbeat() { g_source_remove(source_); }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    void reset() {
        longest_ = 0;
        last_ = Clock::now();
    }
    double longest_ms() const { return longest_; }

private:
    static gboolean beat(gpointer self) {
        auto* heart = static_cast<Heartbeat*>(self);
        const auto now = Clock::now();
        heart->longest_ = std::max(heart->longest_, ms_between(heart->last_, now));
        heart->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint source_;
    Clock::time_point last_ = Clock::now();
    double longest_ = 0;
};

struct WindowCalls {
    int history = 0;
    int stats = 0;
    bool loaded = false;  // the start-up's last load has been asked for
};

// One run at one history size, in a process of its own (one shell per process).
int run_at(int entries) {
    ScratchHome home;
    // Half of the entries dated today, so that the statistics have rows to add up.
    const auto today = local_date(system_now());
    if (!today) throw std::runtime_error(today.error());
    fill_history(home.data_dir(), entries, *today + " 08:30:00");
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";

    const AssetSource assets(embedded_asset_table());
    App* running_app = nullptr;
    std::map<std::string, WindowCalls> calls;
    Clock::time_point last_command = Clock::now();

    GtkShellConfig config;
    config.windows = generated_config().windows;
    config.assets = [&assets](std::string_view path) -> std::optional<PageAsset> {
        auto served = serve_asset(assets, path);
        if (!served) return std::nullopt;
        return PageAsset{std::move(served->bytes), std::string(served->mime)};
    };
    config.deferred_commands = [&](std::string_view window, std::string_view command, const std::string& args,
                                   CommandReply reply) {
        auto& seen = calls[std::string(window)];
        seen.history += command == "get_history";
        seen.stats += command == "get_stats";
        seen.loaded = seen.loaded || command == "get_cloud_stt";
        last_command = Clock::now();
        return dispatch_command_deferred(*running_app, command, args, std::move(reply));
    };
    auto shell = GtkShell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    GtkShell& gtk = **shell;

    PlatformServices services;
    services.audio_devices = std::make_shared<FakeAudioDevices>();
    services.key_protector = std::make_unique<testing::FakeKeyProtector>();
    services.tray_host = std::make_unique<NullTrayHost>();
    services.global_shortcuts = std::make_unique<FakeGlobalShortcuts>();
    services.clipboard = std::make_unique<FakeClipboard>();
    services.window_system = std::make_unique<FakeWindowSystem>();
    services.http_client = std::make_shared<FakeHttpClient>();
    services.opener = std::make_unique<FakeOpener>();
    const fs::path data_dir = home.data_dir();
    App app(gtk, std::move(services), [data_dir]() -> Result<fs::path> { return data_dir; });
    running_app = &app;

    Heartbeat heart;
    std::vector<double> stalls;
    double idle_stall = 0;
    std::vector<std::string> reloads;
    std::atomic<bool> failed{false};

    // Drives the run from a thread of its own: the main loop stays the program's.
    std::thread driver([&] {
        const auto on_main = [&](auto task) { return gtk.run_on_main(task); };
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!on_main([&] { return calls["main"].loaded && calls["overlay"].loaded; })) {
            if (Clock::now() > deadline) {
                failed = true;
                gtk.exit(1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the start-up's replies land
        // The loop's own noise on this machine, with nothing asked of it.
        on_main([&] { heart.reset(); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idle_stall = on_main([&] { return heart.longest_ms(); });
        for (int d = 0; d < dictations; ++d) {
            const auto before = on_main([&] {
                heart.reset();
                return std::pair{calls["main"], calls["overlay"]};
            });
            // As the pipeline ends a dictation: the insert, then the events.
            (void)app.state().get<Db>()->lock()->insert_transcription("ditado de teste", 2.0f, "pt", "base-q5_1");
            app.events().emit("history-updated", "null");
            app.events().emit("transcription-result", R"({"text":"ditado de teste","durationSecs":2.0,"pasted":true})");
            // Watch until the loop has been quiet for 1.5 s after the last command.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            while (on_main([&] { return ms_between(last_command, Clock::now()); }) < 1500)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            on_main([&] {
                stalls.push_back(heart.longest_ms());
                char line[160];
                std::snprintf(line, sizeof line, "main %d+%d, overlay %d+%d",
                              calls["main"].history - before.first.history, calls["main"].stats - before.first.stats,
                              calls["overlay"].history - before.second.history,
                              calls["overlay"].stats - before.second.stats);
                reloads.emplace_back(line);
            });
        }
        gtk.exit(0);
    });

    // The commands' log lines would bury the figures.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    auto code = gtk.run([&app](Shell&) { return setup_app(app); });
    driver.join();
    app.workers().wait_idle();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (!code || *code != 0 || failed) {
        std::fprintf(stderr, "run at %d entries failed%s%s\n", entries, code ? "" : ": ",
                     code ? "" : code.error().c_str());
        return 1;
    }
    std::printf("%6d entries: longest main-thread stall after a dictation %7.1f ms (each:", entries,
                *std::max_element(stalls.begin(), stalls.end()));
    for (double stall : stalls) std::printf(" %.1f", stall);
    std::printf(" ms; idle loop %.1f ms); history+stats loads per dictation: %s\n", idle_stall,
                reloads.front().c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace murenta

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--entries") return murenta::run_at(std::atoi(argv[2]));
    std::printf("main-thread stall after \"history-updated\" (%d dictations per size, each size in its own process):\n",
                murenta::dictations);
    std::fflush(stdout);
    int status_all = 0;
    for (const char* entries : {"10000", "50000"}) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "--entries", entries, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) status_all = 1;
    }
    return status_all;
}
