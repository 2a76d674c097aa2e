#include "support/private_display.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/patience.h"
#include "support/x_display_number.h"

// Xlib's macros (None, Bool, Status) must come last.
#include <X11/Xlib.h>

namespace murenta::testing {

namespace {

using namespace std::chrono_literals;

bool window_manager_running(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    if (data) XFree(data);
    return count > 0;
}

// Whether the window manager manages clients yet: it reparents a window
// mapped after it took the screen into a frame of its own, and leaves one
// mapped just before alone. So a new probe window goes up every 200 ms
// until one of them is framed; they are all gone afterwards.
bool window_manager_takes_windows(Display* display, std::chrono::milliseconds limit) {
    const Window root = DefaultRootWindow(display);
    const auto until = std::chrono::steady_clock::now() + patient(limit);
    std::vector<Window> probes;
    auto next_probe = std::chrono::steady_clock::now();
    bool framed = false;
    while (!framed && std::chrono::steady_clock::now() < until) {
        if (std::chrono::steady_clock::now() >= next_probe) {
            probes.push_back(XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0));
            XMapWindow(display, probes.back());
            XSync(display, False);
            next_probe = std::chrono::steady_clock::now() + 200ms;
        }
        for (const Window probe : probes) {
            Window found_root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display, probe, &found_root, &parent, &children, &count)) framed = framed || parent != root;
            if (children) XFree(children);
        }
        if (!framed) std::this_thread::sleep_for(10ms);
    }
    for (const Window probe : probes) XDestroyWindow(display, probe);
    XSync(display, False);
    return framed;
}

}  // namespace

PrivateDisplay::PrivateDisplay(bool window_manager) {
    Display* probe = nullptr;
    // Another suite may take the same free number at the same moment: the
    // server that did not get the number's lock lost the race, and the next
    // number is tried.
    // -noreset: the server would otherwise start over, refusing connections
    // for a moment, each time its last client leaves.
    for (const int number : display_numbers_to_try()) {
        if (display_number_taken(number)) continue;
        name_ = ":" + std::to_string(number);
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        for (int i = 0; i < 100 * patience() && !probe; ++i) {
            std::this_thread::sleep_for(50ms);
            if (!server_->running()) break;
            probe = XOpenDisplay(name_.c_str());
        }
        if (probe && !display_number_held_by(number, server_->pid())) {  // that was another suite's server
            XCloseDisplay(probe);
            probe = nullptr;
        }
        if (probe) break;
    }
    if (!probe) return;
    ready_ = true;
    if (window_manager) {
        manager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"},
                                                  std::map<std::string, std::string>{{"DISPLAY", name_}});
        ready_ = false;
        for (int i = 0; i < 200 * patience() && !ready_ && manager_->running(); ++i) {
            ready_ = window_manager_running(probe);
            if (!ready_) std::this_thread::sleep_for(50ms);
        }
        // openbox sets the check window before it manages the first client.
        if (ready_) ready_ = window_manager_takes_windows(probe, 10s);
    }
    XCloseDisplay(probe);
}

PrivateDisplay::~PrivateDisplay() {
    if (made_default_) {
        if (had_previous_display_)
            setenv("DISPLAY", previous_display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
}

void PrivateDisplay::make_default() {
    if (!made_default_) {
        if (const char* previous = std::getenv("DISPLAY")) {
            previous_display_ = previous;
            had_previous_display_ = true;
        }
        made_default_ = true;
    }
    setenv("DISPLAY", name_.c_str(), 1);
}

}  // namespace murenta::testing
