// The dictation pipeline's own cost for a 10 s recording, from the stop to
// the paste, without the recognition and without the fixed wait before
// Ctrl+V: trim, dictionary prompt, substitutions over 200 pairs, the paste
// through fakes of the desktop, the history insert into a real database, and
// the events. Prints figures; not a test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/events.h"
#include "db/db.h"
#include "injector/injector.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "shortcuts/overlay.h"
#include "shortcuts/substitutions.h"
#include "stt/models.h"
#include "vad/vad.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Drops whatever is scheduled without running it, so no delayed task can fire in the middle of a
// later trial and add to its time.
class NullScheduler final : public murenta::Scheduler {
public:
    void after(std::chrono::milliseconds, std::function<void()>) override {}
};

}  // namespace

int main() {
    using namespace murenta;
    const fs::path dir = fs::temp_directory_path() / ("murenta-bench-" + std::to_string(::getpid()));
    FakeShell shell;
    // The two windows get handles that differ from each other and from 0x4242, the window the
    // paste is aimed at below.
    shell.add_window("main").handle = 0x100;
    shell.add_window("overlay").handle = 0x200;
    PlatformServices services;
    // Made ahead of the services because the fake window system keeps a plain pointer to it.
    // Moving the unique_ptr into the services changes the owner but not the object's address, so
    // that pointer stays good as long as the services hold the clipboard.
    auto clipboard = std::make_unique<FakeClipboard>();
    auto windows = std::make_unique<FakeWindowSystem>();
    windows->target_reads = clipboard.get();  // the target reads the text at once
    services.clipboard = std::move(clipboard);
    services.window_system = std::move(windows);
    services.scheduler = std::make_unique<NullScheduler>();
    App app(shell, std::move(services), [dir]() -> Result<fs::path> { return dir; });
    auto opened = Db::open(dir);
    if (!opened) {
        std::printf("cannot open the database: %s\n", opened.error().c_str());
        return 1;
    }
    // Taken out of the result so that the steps below can call it directly; the check above has to
    // come first.
    Db db = std::move(*opened);
    for (int i = 0; i < 200; ++i)
        (void)db.add_substitution("palavra" + std::to_string(i), "Palavra " + std::to_string(i));
    for (int i = 0; i < 50; ++i) (void)db.add_word("termo" + std::to_string(i));

    // 10 s: 1 s of silence, 8 s of "speech", 1 s of silence.
    std::vector<float> samples(160000, 0.0f);
    // Samples 16,000 to 143,999, which is second 1 up to second 9 at 16 kHz. The rest stays at the
    // zero it was created with, so the trimming has silence to cut at both ends.
    for (std::size_t i = 16000; i < 144000; ++i)
        samples[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f);
    // A fixed text stands for the recognition, so the trimmed audio feeds no later step. It holds
    // palavra17 and palavra199, the last of the 200 pairs, so words from both ends of the list
    // have to be replaced.
    const std::string transcript =
        "Olá, este é um ditado de dez segundos com acentuação, vírgulas e a palavra17 no meio; "
        "ele segue até o fim da gravação com mais algumas palavras comuns e a palavra199 no final.";
    const float threshold = vad_threshold_from_sensitivity(0.85f);

    struct Step {
        const char* name;
        std::vector<double> runs;
    };
    // The order has to match parts[] in the loop, as the two are paired by index. The last two
    // rows are spans over the others, not further steps, so the column must not be summed.
    std::vector<Step> steps{{"trim 10 s", {}},           {"dictionary prompt", {}}, {"200 substitutions", {}},
                            {"paste (no wait)", {}},      {"history insert", {}},    {"events + overlay", {}},
                            {"stop to paste", {}},     {"total", {}}};
    // The log lines are written (their cost counts) but not shown.
    std::fflush(stdout);
    // A second descriptor for the real output, to be put back after the loop. The flush just above
    // sends text already buffered to its proper place before descriptor 1 is pointed at /dev/null.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    // The trials share one database, so the history grows by a row with each successful insert.
    for (int trial = 0; trial < 50; ++trial) {
        // One clock reading ends a step and starts the next, so the six step times add up to the
        // total with no gap between them.
        const auto t0 = Clock::now();
        const auto trimmed = trim_silence(samples, threshold, 160);
        const auto t1 = Clock::now();
        // This step counts the database read as well as the joining. Fifty words, termo0 to
        // termo49, come to 340 bytes of words and 98 of separators.
        std::string prompt;
        if (auto words = db.list_dictionary())
            for (const auto& w : *words) prompt += (prompt.empty() ? "" : ", ") + w;
        const auto t2 = Clock::now();
        // The pairs are read again in every trial, so the substitution figure includes the query.
        // If the read fails, the text goes through with an empty list.
        auto pairs = db.list_substitutions();
        const std::string final_text = apply_substitutions(transcript, pairs ? *pairs : std::vector<Substitution>{});
        const auto t3 = Clock::now();
        // A settle time of zero takes the fixed wait out of the paste figure. Whether the paste
        // succeeded is kept for the result event further down.
        const bool inserted = inject_text(app, final_text, 0x4242, PasteTiming{.settle = std::chrono::milliseconds(0)}).ok();
        const auto t4 = Clock::now();
        (void)db.insert_transcription(final_text, 10.0f, "pt", "base-q5_1");
        const auto t5 = Clock::now();
        app.events().emit("recording-stopped", "{\"samples\":160000,\"durationSecs\":10.0}");
        app.events().emit("history-updated", "null");
        app.events().emit("transcription-result", transcription_result_json(final_text, 10.0f, inserted));
        set_overlay_state(app, "done");
        // Runs the work that was posted to the main thread before the last clock reading, so that
        // its cost falls in the events step instead of going unmeasured.
        shell.run_posted();
        const auto t6 = Clock::now();
        if (trimmed.empty() || prompt.empty()) std::printf("unexpected empty result\n");
        // Stop to paste ends at t4 and so leaves out the history insert and the events; the total
        // runs on to t6.
        const double parts[] = {ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t4, t5), ms(t5, t6), ms(t0, t4), ms(t0, t6)};
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i].runs.push_back(parts[i]);
    }
    // Log lines still in the buffer must go to /dev/null. Were the descriptor restored first, they
    // would come out among the figures.
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(null_fd);
    ::close(saved_stdout);
    std::printf("dictation pipeline overhead, 10 s recording, 200 substitution pairs (50 runs, log lines included)\n");
    for (auto& step : steps) {
        // With 50 runs the median is index 25 and the p90 index 45, the 26th and 46th smallest
        // times.
        std::sort(step.runs.begin(), step.runs.end());
        std::printf("  %-20s median %7.3f ms   p90 %7.3f ms   max %7.3f ms\n", step.name, step.runs[step.runs.size() / 2],
                    step.runs[step.runs.size() * 9 / 10], step.runs.back());
    }
    std::printf("  goal: under 5 ms (the history insert runs after the paste; its cost is SQLite's sync to disk)\n");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
