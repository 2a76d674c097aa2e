// The real program with an empty history and with 10,000, 100,000 and
// 1,000,000 entries, on a desktop of its own (the end-to-end suite's), driven
// from outside through WebKit's inspector. For each size it prints: start to
// the home page's statistics; the click on "Histórico" to the first cards
// drawn; one keystroke in the search box to its results; a scroll through
// 1,000 entries; the page's DOM nodes; the PSS of the process tree (and of its
// web processes) once loaded and a minute later; and the slowest answer of the
// page during that minute. Every wait is capped: what does not happen within
// its cap is printed as such. Prints its figures; asserts nothing.
//
//   history_scale_bench [sizes...]     (default: 0 10000 100000 1000000)
// MURENTA_BENCH_PROGRAM names another build of the program to measure.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_home.h"
#include "e2e/desktop.h"
#include "e2e/program.h"
#include "e2e/x11_probe.h"

namespace murenta::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// PSS in KiB of root's tree: all of it, and the web processes' share.
struct TreeMemory {
    long long total = 0;
    long long web = 0;
};

TreeMemory memory_of_tree(pid_t root) {
    TreeMemory memory;
    for (const auto& process : e2e::tree_memory(root)) {
        memory.total += process.pss_kib;
        if (process.name.rfind("WebKitWebProces", 0) == 0) memory.web += process.pss_kib;
    }
    return memory;
}

std::string mb(long long kib) { return std::to_string(kib / 1024) + " MB"; }
std::string ms(double value) { return std::to_string(static_cast<long long>(value + 0.5)) + " ms"; }

// Page scripts. Each measures in the page with its own clock and gives up
// after its cap, answering null.
const char* const kCountNodes = "document.getElementsByTagName('*').length";
const char* const kCards = "document.querySelectorAll('[data-testid=history-entry]').length";

const char* const kOpenHistory = R"JS((async () => {
  const button = [...document.querySelectorAll('nav button, aside button, button')]
    .find((b) => b.textContent.trim() === 'Histórico');
  const t0 = performance.now();
  button.click();
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  while (performance.now() - t0 < 60000) {
    await frame();
    const card = document.querySelector('[data-testid=history-entry] p');
    if (card && card.textContent.includes('nº')) return performance.now() - t0;
    if ([...document.querySelectorAll('div')].some((d) => d.textContent === 'Nenhuma transcrição ainda. Grave com o atalho global!'))
      return performance.now() - t0;
  }
  return null;
})())JS";

// Types `before` into the search box, waits for its results, then one more
// character and times that keystroke to its results: the count changed and
// every card shown matches, or the no-result text.
const char* const kSearchTemplate = R"JS((async () => {
  const box = document.querySelector('input[aria-label=Pesquisar]');
  const badge = () => document.querySelector('[data-testid=history-count]')?.textContent;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const type = (text) => { setter.call(box, text); box.dispatchEvent(new Event('input', { bubbles: true })); };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const shows = (query, than) => {
    if (document.body.innerText.includes('Nenhum resultado para esta busca.')) return badge() !== than;
    const texts = [...document.querySelectorAll('[data-testid=history-entry] p')].map((p) => p.textContent);
    return texts.length > 0 && badge() !== than && texts.every((t) => t.includes(query));
  };
  const wait = async (query, than, cap) => {
    const t0 = performance.now();
    while (performance.now() - t0 < cap) { await frame(); if (shows(query, than)) return performance.now() - t0; }
    return null;
  };
  const start = badge();
  type(BEFORE);
  if ((await wait(BEFORE, start, 60000)) === null) return null;
  const then = badge();
  const t0 = performance.now();
  type(AFTER);
  await frame();
  const echoed = box.value === AFTER ? performance.now() - t0 : null;
  const waited = await wait(AFTER, then, 60000);
  const done = waited === null ? null : performance.now() - t0;
  const found = badge();
  type('');
  return { echoed, results: done, found };
})())JS";

// Scrolls the list one view at a time, a frame each, until the card of entry
// number `target` (the 1,000th from the top) is drawn; the time and the
// longest frame on the way.
const char* const kScrollTemplate = R"JS((async () => {
  const list = document.querySelector('[data-testid=history-list]');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const wanted = 'nº ' + TARGET;
  const drawn = () => [...list.querySelectorAll('[data-testid=history-entry] p')].some((p) => p.textContent.endsWith(wanted));
  const t0 = performance.now();
  let last = t0, longest = 0;
  while (performance.now() - t0 < 60000) {
    if (drawn()) return { ms: performance.now() - t0, longestFrame: longest, top: list.scrollTop };
    // A windowed list may show the entry's place before its text: wait there.
    if (!list.querySelector('[data-index="999"]')) list.scrollTop += list.clientHeight;
    await frame();
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }
  return null;
})())JS";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The slowest answer of the page to a trivial script while `span` passes.
double slowest_answer(PageInspector& page, std::chrono::seconds span) {
    const auto until = Clock::now() + span;
    double slowest = 0;
    while (Clock::now() < until) {
        const auto asked = Clock::now();
        try {
            page.evaluate("1", 120s);
        } catch (const std::exception&) {
            return -1;
        }
        slowest = std::max(slowest, ms_since(asked));
        std::this_thread::sleep_for(250ms);
    }
    return slowest;
}

// Stops the program when its tree passes `cap_kib`, so that a run that
// runs away does not take the machine with it.
class MemoryGuard {
public:
    MemoryGuard(pid_t root, long long cap_kib)
        : watcher_([this, root, cap_kib] {
              while (!done_) {
                  const auto memory = memory_of_tree(root);
                  peak_ = std::max(peak_.load(), memory.total);
                  if (memory.total > cap_kib) {
                      tripped_ = true;
                      ::kill(root, SIGKILL);
                      return;
                  }
                  std::this_thread::sleep_for(500ms);
              }
          }) {}
    ~MemoryGuard() {
        done_ = true;
        watcher_.join();
    }
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;
    bool tripped() const { return tripped_; }
    long long peak() const { return peak_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> tripped_{false};
    std::atomic<long long> peak_{0};
    std::thread watcher_;
};

void measure(Program& program, int entries);

constexpr long long memory_cap_kib = 3LL * 1024 * 1024;

// Each size on a desktop of its own: the program is one per session.
void run_size(int entries) {
    std::printf("--- %d entries\n", entries);
    std::fflush(stdout);
    Desktop desktop;
    const auto home = make_home(desktop, "h" + std::to_string(entries));
    fill_history(home.data_dir(), entries);
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";

    std::vector<std::string> argv;
    if (const char* other = std::getenv("MURENTA_BENCH_PROGRAM")) argv.push_back(other);
    Program program(desktop, home, argv);
    MemoryGuard guard(program.pid(), memory_cap_kib);
    try {
        measure(program, entries);
    } catch (const std::exception& failure) {
        const auto log = program.log() + program.process().standard_error();
        std::printf("gave up: %s\nthe program's last output: %s\n", failure.what(),
                    log.substr(log.size() > 600 ? log.size() - 600 : 0).c_str());
    }
    if (guard.tripped()) std::printf("stopped: the tree passed %s\n", mb(memory_cap_kib).c_str());
    std::printf("peak of the tree: %s\n", mb(guard.peak()).c_str());
    std::fflush(stdout);
}

// Whether more than `pixels` of the main window's area at `x`, `y` (the
// page is laid out for the window's 750 by 550) differ from its background,
// as the screen shows it.
bool drawn_in_main_window(pid_t pid, int x, int y, int width, int height, std::size_t pixels) {
    const auto window = window_titled(pid, "Murenta");
    if (!window || !window->viewable || window->width < 740) return false;
    return pixels_unlike_background(grab_screen(window->x + x, window->y + y, width, height)) > pixels;
}

// The home page's line "Hoje: …": its right part holds nothing else, and
// nothing at all until the statistics arrive.
bool statistics_drawn(pid_t pid) { return drawn_in_main_window(pid, 600, 83, 116, 12, 20); }

// The history's first card, its text and buttons.
bool first_card_drawn(pid_t pid) { return drawn_in_main_window(pid, 250, 70, 470, 60, 200); }

// The web processes' share once the page has had a moment after a step.
void print_phase_memory(Program& program, const char* step) {
    std::this_thread::sleep_for(2s);
    std::printf("  %s: web processes %s\n", step, mb(memory_of_tree(program.pid()).web).c_str());
    std::fflush(stdout);
}

void measure(Program& program, int entries) {
    double stats_ms = -1;
    while (ms_since(program.started_at()) < 120000) {
        if (statistics_drawn(program.pid())) {
            stats_ms = ms_since(program.started_at());
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    PageInspector& page = program.page("main", 120s);
    std::printf("start to the home page's statistics: %s\n", stats_ms < 0 ? "not within 120 s" : ms(stats_ms).c_str());
    // Whatever the start set going settles before the page is opened.
    std::this_thread::sleep_for(3s);
    const auto idle = memory_of_tree(program.pid());
    std::printf("home page, 3 s later: tree %s, web processes %s\n", mb(idle.total).c_str(), mb(idle.web).c_str());

    const json opened = page.evaluate(kOpenHistory, 120s);
    std::printf("click on Histórico to the first cards: %s\n",
                opened.is_null() ? "not within 60 s" : ms(opened.get<double>()).c_str());
    std::fflush(stdout);
    // The screen shows the cards a little after the page has them.
    if (entries > 0) {
        const auto asked = Clock::now();
        bool drawn = false;
        while (!(drawn = first_card_drawn(program.pid())) && ms_since(asked) < 10000) std::this_thread::sleep_for(10ms);
        std::printf("  on the screen %s later\n", drawn ? ms(ms_since(asked)).c_str() : "not within 10 s");
    }
    if (const auto window = window_titled(program.pid(), "Murenta")) {
        const auto shot = built_files().output_dir + "/bench-history-" + std::to_string(entries) + ".png";
        std::filesystem::create_directories(built_files().output_dir);
        save_png(grab_screen(window->x, window->y, window->width, window->height), shot);
        std::printf("screenshot: %s\n", shot.c_str());
    }
    print_phase_memory(program, "opened");
    if (entries > 0) {
        const json search = page.evaluate(
            replaced(replaced(kSearchTemplate, "BEFORE", "'nº 1234'"), "AFTER", "'nº 12345'"), 200s);
        if (search.is_null()) {
            std::printf("search: the first results did not come within 60 s\n");
        } else {
            std::printf("one keystroke in the search box: echoed %s, results %s (count %s)\n",
                        search["echoed"].is_null() ? "late" : ms(search["echoed"].get<double>()).c_str(),
                        search["results"].is_null() ? "not within 60 s" : ms(search["results"].get<double>()).c_str(),
                        search["found"].is_null() ? "?" : search["found"].get<std::string>().c_str());
        }
        print_phase_memory(program, "searched");
        // The cleared search brings the whole list back.
        page.evaluate(R"JS((async () => { const t0 = performance.now();
          while (performance.now() - t0 < 60000) { await new Promise((r) => requestAnimationFrame(r));
            const b = document.querySelector('[data-testid=history-count]');
            if (b && b.textContent.replace(/\D/g, '') === ')JS" + std::to_string(entries) + R"JS(') return true; }
          return false; })())JS", 120s);
        if (entries > 1000) {
            const json scrolled =
                page.evaluate(replaced(kScrollTemplate, "TARGET", std::to_string(entries - 999)), 120s);
            if (scrolled.is_null())
                std::printf("scroll through 1,000 entries: not within 60 s\n");
            else
                std::printf("scroll through 1,000 entries: %s, longest frame %s\n",
                            ms(scrolled["ms"].get<double>()).c_str(), ms(scrolled["longestFrame"].get<double>()).c_str());
            print_phase_memory(program, "scrolled");
        }
    }
    const auto cards = page.evaluate(kCards, 120s);
    std::printf("DOM: %lld nodes, %lld cards\n", page.evaluate(kCountNodes, 120s).get<long long>(),
                cards.get<long long>());
    const auto loaded = memory_of_tree(program.pid());
    std::printf("loaded: tree %s, web processes %s\n", mb(loaded.total).c_str(), mb(loaded.web).c_str());
    std::fflush(stdout);
    const double slowest = slowest_answer(page, 60s);
    const auto later = memory_of_tree(program.pid());
    std::printf("a minute later: tree %s, web processes %s; DOM %lld nodes; slowest answer of the page %s\n",
                mb(later.total).c_str(), mb(later.web).c_str(), page.evaluate(kCountNodes, 120s).get<long long>(),
                slowest < 0 ? "none within 120 s" : ms(slowest).c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace murenta::e2e

int main(int argc, char** argv) {
    std::vector<int> sizes{0, 10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    for (int entries : sizes) {
        try {
            murenta::e2e::run_size(entries);
        } catch (const std::exception& failure) {
            std::printf("%d entries: gave up: %s\n", entries, failure.what());
        }
    }
    return 0;
}
