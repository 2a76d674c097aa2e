// Memory of the real program over many push-to-talk dictations, driven from
// outside as the end-to-end suite drives it: a private desktop, a history of
// 100 entries, the sine source of the private sound server as the
// microphone, xdotool holding Ctrl+Alt+Space, and the suite's paste target
// as the focused window. Prints the PSS of each process of the program's
// tree, and their total, after 10 dictations and at points up to the last;
// beside it each process's own pages, which the other programs of a busy
// machine do not move as they move PSS. Asserts nothing.
//
// Usage: dictation_memory_bench [--dictations N] [--hold-ms MS] [--program 'COMMAND LINE']
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db.h"
#include "e2e/end_to_end.h"

namespace {

using namespace murenta::e2e;

struct Options {
    int dictations = 500;
    int hold_ms = 1000;
    std::string program;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--dictations") options.dictations = std::max(10, std::atoi(argv[i + 1]));
        else if (name == "--hold-ms") options.hold_ms = std::max(200, std::atoi(argv[i + 1]));
        else if (name == "--program") options.program = argv[i + 1];
        else throw std::runtime_error("unknown option " + name);
    }
    return options;
}

// 10, then about every fifth of the run, and the last.
std::vector<int> checkpoints(int dictations) {
    std::vector<int> points{10};
    for (int part = 1; part <= 5; ++part) {
        const int at = dictations * part / 5;
        if (at > points.back()) points.push_back(at);
    }
    if (points.back() != dictations) points.push_back(dictations);
    return points;
}

void fill_history(const UserHome& home, int entries) {
    auto db = murenta::Db::open(home.data_dir());
    if (!db) throw std::runtime_error("history: " + db.error());
    for (int i = 0; i < entries; ++i)
        if (!db->insert_transcription("Ditado número " + std::to_string(i) + ": reunião com a equipe às dez.", 3.5f,
                                      "pt", "base-q5_1"))
            throw std::runtime_error("history: cannot insert");
}

struct TreeTotal {
    long long pss_kib = 0;
    long long private_kib = 0;
};

TreeTotal print_memory(pid_t root, int done, std::optional<TreeTotal> first) {
    TreeTotal total;
    std::printf("after %d dictations (PSS, and in brackets the process's own pages):\n", done);
    for (const auto& process : tree_memory(root)) {
        std::printf("  %-16s %7d %8lld kB (%lld kB)\n", process.name.c_str(), static_cast<int>(process.pid),
                    process.pss_kib, process.private_kib);
        total.pss_kib += process.pss_kib;
        total.private_kib += process.private_kib;
    }
    const auto mb = [](long long kib) { return static_cast<double>(kib) / 1024; };
    std::printf("  whole tree: PSS %.1f MB, own pages %.1f MB", mb(total.pss_kib), mb(total.private_kib));
    if (first)
        std::printf("; since 10 dictations PSS %+.1f MB (goal: 20 MB or less), own pages %+.1f MB",
                    mb(total.pss_kib - first->pss_kib), mb(total.private_kib - first->private_kib));
    std::printf("\n");
    std::fflush(stdout);
    return total;
}

int run(const Options& options) {
    Desktop desktop;
    const UserHome home = make_home(desktop, "memory");
    install_model(home);
    fill_history(home, 100);
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";
    // A live microphone: its tone passes the voice threshold, so every hold
    // is recognised, kept in the history and pasted.
    if (desktop.run("pactl set-default-source murenta_sine") != 0) throw std::runtime_error("no sine source");

    // A command line of words: a copy of the program, or one under a profiler.
    std::vector<std::string> argv;
    std::istringstream words(options.program);
    for (std::string word; words >> word;) argv.push_back(word);
    Program program(desktop, home, argv);
    if (!program.wait_for_log("[murenta] atalho global registrado: Ctrl+Alt+Space", 180s))
        throw std::runtime_error("the global shortcut was not registered:\n" + program.log());
    PasteTarget target(desktop);
    if (!target.focused()) throw std::runtime_error("the paste target has no focus");

    const auto points = checkpoints(options.dictations);
    std::printf("%d dictations, held %d ms each, history of 100 entries at start\n", options.dictations,
                options.hold_ms);
    std::optional<TreeTotal> first_total;
    const auto started = Clock::now();
    const auto keep_log = [&] {
        const fs::path log = output_dir() / "dictation-memory.log";
        std::ofstream(log) << program.log() << "\n--- standard error ---\n" << program.process().standard_error();
        return log.string();
    };
    try {
        for (int done = 1; done <= options.dictations; ++done) {
            desktop.run("xdotool keydown ctrl+alt+space");
            std::this_thread::sleep_for(std::chrono::milliseconds(options.hold_ms));
            desktop.run("xdotool keyup ctrl+alt+space");
            if (!target.wait_for_paste(static_cast<std::size_t>(done), 180s))
                throw std::runtime_error("dictation " + std::to_string(done) + " pasted nothing");
            // Until the overlay has gone, as between a user's dictations.
            const auto until = Clock::now() + 30s;
            while (viewable(program, "Murenta Overlay") && Clock::now() < until) std::this_thread::sleep_for(50ms);
            if (std::find(points.begin(), points.end(), done) == points.end()) continue;
            std::this_thread::sleep_for(2s);  // let the pages settle
            const TreeTotal total = print_memory(program.pid(), done, first_total);
            if (!first_total) first_total = total;
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "; the program's output is in " + keep_log());
    }
    std::printf("%d dictations in %.0f s\n", options.dictations,
                std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dictation_memory_bench: %s\n", e.what());
        return 1;
    }
}
