// The keyboard's own costs on a private Xvfb: key release to the release
// report, with the key watcher's own X connection and with the main loop
// watching in its place; and the simulated Ctrl+V under the layouts users
// type with (the key lookup, a group switch, a borrowed keycode). Prints
// figures; not a test.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_desktop.h"
#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Serves the GTK main loop until done() holds or the time is up. A condition that is never true
// turns it into a plain wait during which events are still handled, which is how the pauses below
// are made. It does not say which of the two ended it, so callers look at their own flags.
void pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done() && Clock::now() < end) {
        // Handles what is pending without blocking; the short sleep after it keeps the loop from
        // taking a whole core, at the price of noticing done() up to about 100 µs late.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(100us);
    }
}

// Takes the list by value, so sorting leaves the caller's order alone. The empty case returns
// early because front() and back() need an element.
void report(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-44s no runs\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-44s min %6.2f  median %6.2f  max %6.2f ms (%zu runs)\n", what, v.front(), v[v.size() / 2],
                v.back(), v.size());
}

}  // namespace

int main() {
    using namespace murenta;
    // Starts between 300 and 499 depending on the process id, then steps past numbers whose socket
    // already exists.
    int number = 300 + static_cast<int>(getpid() % 200);
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const std::string display = ":" + std::to_string(number);
    testing::ChildProcess server({"/usr/bin/Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    Display* probe = nullptr;  // kept open: the server resets when its last client leaves
    // The server needs a moment before it accepts clients, so the connection is tried up to 100
    // times, 50 ms apart, about 5 s in all.
    for (int i = 0; i < 100 && !probe; ++i) {
        std::this_thread::sleep_for(50ms);
        probe = XOpenDisplay(display.c_str());
    }
    if (!probe) {
        std::printf("no X server\n");
        return 1;
    }
    // GTK reads DISPLAY when it initialises, so the variable has to be set first. Allowing only
    // the x11 backend keeps GTK from picking a Wayland session it may find on the desktop.
    setenv("DISPLAY", display.c_str(), 1);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    // Runs a tool to its end, or for at most 10 s, so that what it changes on the server is in
    // place before the next step.
    auto run = [&](std::vector<std::string> argv) {
        testing::ChildProcess tool(std::move(argv), {{"DISPLAY", display}});
        (void)tool.wait_for_exit(10s);
    };

    std::printf("key release (XTest from the bench) to the release report (polled every 50 ms)\n");
    // The shortcuts object lives for one pass, so the first one is gone before the second
    // registers the same combination.
    for (const char* watcher : {"", ":65500"}) {
        auto shortcuts = make_x11_global_shortcuts(watcher);
        std::atomic<bool> pressed{false}, released{false};
        // The time is stored as a bare tick count, which an atomic can hold, and turned back into
        // a time point when the figure is computed.
        std::atomic<Clock::rep> released_at{0};
        const Hotkey hotkey{true, true, false, false, "KeyQ"};
        if (!shortcuts->register_hotkey(hotkey, [&](ShortcutState state) {
                if (state == ShortcutState::pressed) {
                    pressed = true;
                } else {
                    // The time goes in before the flag. Whoever sees released as true therefore
                    // also sees the time that belongs to it.
                    released_at = Clock::now().time_since_epoch().count();
                    released = true;
                }
            })) {
            std::printf("cannot register the shortcut\n");
            return 1;
        }
        // The keys come from the bench's own connection through XTest, so
        // that the figure is the watching's alone.
        const KeyCode control = XKeysymToKeycode(probe, XK_Control_L);
        // The keycodes are looked up once, before any setxkbmap below changes the layout.
        const KeyCode alt = XKeysymToKeycode(probe, XK_Alt_L);
        const KeyCode q = XKeysymToKeycode(probe, XK_q);
        // Xlib buffers requests, so without the flush a key could sit in the client after the
        // clock has started and its wait would count as release time.
        auto key = [&](KeyCode code, bool down) {
            XTestFakeKeyEvent(probe, code, down, CurrentTime);
            XFlush(probe);
        };
        std::vector<double> figures;
        for (int trial = 0; trial < 40; ++trial) {
            pressed = released = false;
            // The modifiers go down before Q, since the grab matches the modifier state at the
            // moment Q is pressed.
            key(control, true), key(alt, true), key(q, true);
            pump([&] { return pressed.load(); }, 3s);
            // Holds the combination for 120 ms, so the release is measured from a settled press.
            pump([] { return false; }, 120ms);
            const auto up = Clock::now();
            // Only Q goes up inside the measurement; Alt and Ctrl follow once the report has
            // arrived or 3 s have passed.
            key(q, false);
            pump([&] { return released.load(); }, 3s);
            key(alt, false), key(control, false);
            // The figure ends at the time noted in the callback, so the sleep in pump does not add
            // to it. A trial without a report gives no figure.
            if (released) figures.push_back(ms(up, Clock::time_point(Clock::duration(released_at.load()))));
            // A pause of 0 to 42 ms in steps of 7 (trial 10 waits 3 * 7 = 21 ms) shifts each
            // release against the 50 ms polling, so the trials do not all meet it at the same
            // point.
            pump([] { return false; }, std::chrono::milliseconds(trial % 7 * 7));
        }
        report(*watcher ? "watched from the main loop (no own connection)" : "the watcher's own connection",
               figures);
    }

    std::printf("send_paste (Ctrl+V through XTest, the key lookup included)\n");
    auto window_system = make_x11_window_system();
    struct Layout {
        const char* label;
        const char* layout;
        // Counts from zero: with "us,ru", group 1 is ru.
        unsigned group;
    };
    for (const Layout layout : {Layout{"us", "us", 0}, Layout{"de", "de", 0},
                                Layout{"us,ru with ru active (group switched)", "us,ru", 1},
                                Layout{"ru alone (a borrowed keycode)", "ru", 0}}) {
        run({"/usr/bin/setxkbmap", "-display", display, "-layout", layout.layout});
        XkbLockGroup(probe, XkbUseCoreKbd, layout.group);
        // Waits until the server has carried out the group change; the pump after it then gives
        // the main loop 100 ms to take in the keyboard events that follow.
        XSync(probe, False);
        pump([] { return false; }, 100ms);
        std::vector<double> figures;
        std::optional<double> first;
        for (int trial = 0; trial < 30; ++trial) {
            const auto start = Clock::now();
            // Any window that exists will do: the keys go to the focus.
            const auto sent = window_system->send_paste(DefaultRootWindow(probe),
                                                        [](std::span<const std::uint32_t>) { return true; });
            const double took = ms(start, Clock::now());
            // An error ends the trials for this layout alone. The figures gathered so far are
            // still reported, and the next layout gets its turn.
            if (!sent) {
                std::printf("  %s: %s\n", layout.label, sent.error().c_str());
                break;
            }
            // The first paste after a layout change is also shown by itself, since a one-off cost
            // would vanish in the median of 30.
            if (!first) first = took;
            figures.push_back(took);
            pump([] { return false; }, 5ms);
        }
        report(layout.label, figures);
        if (first) std::printf("  %-44s first %6.2f ms\n", "", *first);
    }
    XCloseDisplay(probe);
    // _exit does not flush stdio, so without this the figures could be lost when the output goes
    // to a pipe or a file.
    std::fflush(stdout);
    _exit(0);
}
