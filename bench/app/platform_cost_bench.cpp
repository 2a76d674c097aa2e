// What the program's process tree costs the machine beside the least that
// two WebKitGTK windows with the same web view settings cost
// (bare_webkit_pair), run in turns on one private desktop (Xvfb, openbox, a
// session bus, the panel, a private sound server whose sine source is the
// microphone), each run with an empty home (the program's with the scripted
// model and the first-run wizard done). For each figure it prints both
// sides, the ratio of the medians, their ranges and the load average:
//  - start to first page script (the program's "get_settings chamado", the
//    bare pair's first script message);
//  - idle CPU-seconds an hour and wakeups a second (voluntary and forced
//    context switches of every thread of the tree), with the main window
//    shown and with both windows hidden (the main window closed to the tray);
//  - CPU and wakeups during a push-to-talk recording (the bare pair: its
//    overlay shown, drawing the meter); the first pair's overlays are saved
//    as pictures in build/e2e/.
// Asserts nothing.
//
// Usage: platform_cost_bench [--pairs N] [--idle-s S] [--record-s S] [--settle-s S] [--compositor]
//                            [--starts-only] [--program PATH]
// --starts-only measures the start alone (each run ends once its main window
// is shown), so that many pairs take little time; --compositor runs xcompmgr, so that both overlays are see-through (and
// WebKit composites their layers); --program measures another build.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "e2e/end_to_end.h"

namespace {

using namespace murenta::e2e;

struct Options {
    int pairs = 5;
    int idle_s = 30;
    int record_s = 30;
    int settle_s = 10;
    bool compositor = false;
    bool starts_only = false;
    std::string program;
};

Options parse(int argc, char** argv) {
    Options options;
    options.program = built_files().program;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--compositor" || name == "--starts-only") {
            (name == "--compositor" ? options.compositor : options.starts_only) = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("no value for " + name);
        if (name == "--pairs") options.pairs = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--idle-s") options.idle_s = std::max(5, std::atoi(argv[i + 1]));
        else if (name == "--record-s") options.record_s = std::max(5, std::atoi(argv[i + 1]));
        else if (name == "--settle-s") options.settle_s = std::max(2, std::atoi(argv[i + 1]));
        else if (name == "--program") options.program = argv[i + 1];
        else throw std::runtime_error("unknown option " + name);
    }
    return options;
}

// One thread's counters at one moment.
struct ThreadCount {
    std::string name;  // process comm / thread comm
    long long switches = 0;
};

struct TreeSample {
    Clock::time_point at;
    std::map<pid_t, long long> process_ticks;  // utime + stime, dead threads included
    std::map<std::pair<pid_t, pid_t>, ThreadCount> threads;
    double load = 0;
};

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A process or thread that ends while its files are read makes the read
// fail (libstdc++ throws then): it is read again, or left out.
std::vector<pid_t> tree_of(pid_t root) {
    for (int attempt = 0;; ++attempt) try {
            std::vector<pid_t> pids;
            for (const auto& process : tree_memory(root)) pids.push_back(process.pid);
            return pids;
        } catch (const std::exception&) {
            if (attempt == 5) throw;
        }
}

TreeSample sample(pid_t root) {
    TreeSample s;
    s.at = Clock::now();
    for (pid_t pid : tree_of(root)) try {
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        const std::string stat = first_line(dir / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        s.process_ticks[pid] = std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
        const std::string process_name = first_line(dir / "comm");
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator(dir / "task", ignored)) {
            ThreadCount count;
            count.name = process_name + "/" + first_line(task.path() / "comm");
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    count.switches += std::stoll(line.substr(line.find(':') + 1));
            s.threads[{pid, std::stoi(task.path().filename())}] = count;
        }
    } catch (const std::exception&) {
        // gone while read: its last counts are left out
    }
    std::ifstream loadavg("/proc/loadavg");
    loadavg >> s.load;
    return s;
}

struct Cost {
    double cpu_s_per_h = 0;
    double cpu_percent = 0;  // of one core
    double wakeups_per_s = 0;
    double load = 0;
    std::vector<std::pair<double, std::string>> busiest;  // wakeups/s, thread
};

Cost cost_between(const TreeSample& a, const TreeSample& b) {
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    long long ticks = 0;
    for (const auto& [pid, t] : b.process_ticks) {
        const auto before = a.process_ticks.find(pid);
        ticks += t - (before == a.process_ticks.end() ? 0 : before->second);
    }
    long long switches = 0;
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& [id, count] : b.threads) {
        const auto before = a.threads.find(id);
        const long long delta = count.switches - (before == a.threads.end() ? 0 : before->second.switches);
        switches += delta;
        threads.emplace_back(static_cast<double>(delta) / seconds, count.name);
    }
    std::sort(threads.rbegin(), threads.rend());
    threads.resize(std::min<std::size_t>(threads.size(), 8));
    Cost cost;
    cost.cpu_percent = 100.0 * static_cast<double>(ticks) / tick / seconds;
    cost.cpu_s_per_h = cost.cpu_percent / 100.0 * 3600;
    cost.wakeups_per_s = static_cast<double>(switches) / seconds;
    cost.load = (a.load + b.load) / 2;
    cost.busiest = std::move(threads);
    return cost;
}

Cost measure(pid_t root, int seconds) {
    const TreeSample a = sample(root);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return cost_between(a, sample(root));
}

struct Run {
    double start_ms = 0;
    double start_load = 0;
    Cost shown, hidden, recording;
};

enum class Side { program, bare };

template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + murenta::testing::patient(timeout);
    while (!ready()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool window_viewable(pid_t pid, const std::string& title) {
    const auto window = window_titled(pid, title);
    return window && window->viewable;
}

void print_busiest(const char* what, const Cost& cost) {
    std::printf("    %s: %.1f CPU-s/h, %.1f wakeups/s; busiest threads:", what, cost.cpu_s_per_h, cost.wakeups_per_s);
    for (const auto& [rate, name] : cost.busiest) std::printf(" %s %.1f/s;", name.c_str(), rate);
    std::printf("\n");
}

Run run_once(Desktop& desktop, const Options& options, Side side, int number) {
    const bool program = side == Side::program;
    const UserHome home = make_home(desktop, (program ? "program-" : "bare-") + std::to_string(number));
    write_onboarded_settings(home);
    install_model(home);
    auto env = desktop.environment();
    for (const auto& [key, value] : home.environment()) env[key] = value;
    const std::string main_title = program ? "Murenta" : "Bare Main";
    const std::string overlay_title = program ? "Murenta Overlay" : "Bare Overlay";
    const std::string first_script = program ? "get_settings chamado" : "first page script main";

    Run run;
    const auto started = Clock::now();
    murenta::testing::ChildProcess process({program ? options.program : std::string(MURENTA_BARE_PAIR)}, env);
    if (!process.wait_for_output(first_script, 120s))
        throw std::runtime_error("no first page script:\n" + process.standard_output());
    run.start_ms = ms_between(started, Clock::now());
    std::ifstream("/proc/loadavg") >> run.start_load;
    if (program && !process.wait_for_output("[murenta] atalho global registrado", 120s))
        throw std::runtime_error("the shortcut was not registered:\n" + process.standard_output());
    if (!wait_until([&] { return window_viewable(process.pid(), main_title); }, 60s))
        throw std::runtime_error("the main window is not shown");
    if (options.starts_only) {
        process.terminate();
        std::printf("  %s %d: start %.0f ms\n", program ? "program" : "bare pair", number, run.start_ms);
        std::fflush(stdout);
        return run;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
    run.shown = measure(process.pid(), options.idle_s);

    const auto main_window = window_titled(process.pid(), main_title);
    request_close(main_window->id);
    if (!wait_until([&] { return !window_viewable(process.pid(), main_title); }, 30s))
        throw std::runtime_error("the main window did not close");
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
    run.hidden = measure(process.pid(), options.idle_s);

    if (program) desktop.run("xdotool keydown ctrl+alt+space");
    else ::kill(process.pid(), SIGUSR1);
    if (!wait_until([&] { return window_viewable(process.pid(), overlay_title); }, 30s))
        throw std::runtime_error("the overlay did not show");
    std::this_thread::sleep_for(1s);  // past the start of the recording
    run.recording = measure(process.pid(), options.record_s);
    if (number == 0)
        if (const auto overlay = window_titled(process.pid(), overlay_title)) {
            const fs::path shot = output_dir() / (std::string("platform-cost-") + (program ? "program" : "bare") +
                                                  (options.compositor ? "-composited" : "") + ".png");
            save_png(grab_screen(overlay->x, overlay->y, overlay->width, overlay->height), shot);
            std::printf("  the overlay while recording: %s\n", shot.c_str());
        }
    if (program) desktop.run("xdotool keyup ctrl+alt+space");
    else ::kill(process.pid(), SIGUSR2);
    // The dictation ends (recognised, pasted or not) before the next run.
    wait_until([&] { return !window_viewable(process.pid(), overlay_title); }, 120s);
    process.terminate();

    std::printf("  %s %d: start %.0f ms\n", program ? "program" : "bare pair", number, run.start_ms);
    print_busiest("shown", run.shown);
    print_busiest("hidden", run.hidden);
    print_busiest("recording", run.recording);
    std::fflush(stdout);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_figure(const std::string& name, const std::vector<double>& program, const std::vector<double>& bare,
                  const std::vector<double>& loads) {
    const auto range = [](const std::vector<double>& v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    const double p = median(program), b = median(bare);
    std::printf("%-38s program %8.1f (%s)  bare %8.1f (%s)  ratio %5.2f  load %.1f (%s)\n", name.c_str(), p,
                range(program).c_str(), b, range(bare).c_str(), b > 0 ? p / b : 0.0, median(loads),
                range(loads).c_str());
}

int run(const Options& options) {
    Desktop desktop(DesktopOptions{.compositor = options.compositor});
    if (desktop.run("pactl set-default-source murenta_sine") != 0) throw std::runtime_error("no sine source");
    std::printf("%s; ", options.compositor ? "compositing desktop (xcompmgr)" : "desktop without a compositor");
    std::printf("program %s; %d pairs, %d s idle windows after %d s, %d s recordings\n", options.program.c_str(),
                options.pairs, options.idle_s, options.settle_s, options.record_s);
    std::vector<Run> programs, bares;
    for (int i = 0; i < options.pairs; ++i) {
        // Turns alternate who goes first, so that a drift of the machine's
        // load falls on both sides alike.
        if (i % 2 == 0) {
            programs.push_back(run_once(desktop, options, Side::program, i));
            bares.push_back(run_once(desktop, options, Side::bare, i));
        } else {
            bares.push_back(run_once(desktop, options, Side::bare, i));
            programs.push_back(run_once(desktop, options, Side::program, i));
        }
    }
    const auto pick = [](const std::vector<Run>& runs, auto field) {
        std::vector<double> values;
        for (const auto& r : runs) values.push_back(field(r));
        return values;
    };
    const auto loads = [&](auto cost) {
        std::vector<double> values;
        for (const auto* runs : {&programs, &bares})
            for (const auto& r : *runs) values.push_back(cost(r).load);
        return values;
    };
    const auto shown = [](const Run& r) { return r.shown; };
    const auto hidden = [](const Run& r) { return r.hidden; };
    const auto recording = [](const Run& r) { return r.recording; };
    std::printf("\nmedians (range) over %d pairs; ratio = program / bare pair\n", options.pairs);
    print_figure("start to first page script (ms)", pick(programs, [](const Run& r) { return r.start_ms; }),
                 pick(bares, [](const Run& r) { return r.start_ms; }),
                 [&] {
                     std::vector<double> values;
                     for (const auto* runs : {&programs, &bares})
                         for (const auto& r : *runs) values.push_back(r.start_load);
                     return values;
                 }());
    if (options.starts_only) return 0;
    for (const auto& [label, cost] : {std::pair{"main window shown", +shown}, std::pair{"both windows hidden", +hidden}}) {
        print_figure(std::string("idle, ") + label + " (CPU-s/h)", pick(programs, [&](const Run& r) { return cost(r).cpu_s_per_h; }),
                     pick(bares, [&](const Run& r) { return cost(r).cpu_s_per_h; }), loads(cost));
        print_figure(std::string("idle, ") + label + " (wakeups/s)",
                     pick(programs, [&](const Run& r) { return cost(r).wakeups_per_s; }),
                     pick(bares, [&](const Run& r) { return cost(r).wakeups_per_s; }), loads(cost));
    }
    print_figure("recording (% of one core)", pick(programs, [](const Run& r) { return r.recording.cpu_percent; }),
                 pick(bares, [](const Run& r) { return r.recording.cpu_percent; }), loads(recording));
    print_figure("recording (wakeups/s)", pick(programs, [](const Run& r) { return r.recording.wakeups_per_s; }),
                 pick(bares, [](const Run& r) { return r.recording.wakeups_per_s; }), loads(recording));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "platform_cost_bench: %s\n", e.what());
        return 1;
    }
}
