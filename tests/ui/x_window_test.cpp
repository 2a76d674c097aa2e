// The shared window helper on a display where windows vanish between two
// requests: each request about a gone window reports nothing found, and the
// test process lives on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/x_window.h"

// Xlib's macros (None, Bool, Status) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::XDisplay;

// A mapped top-level window of this process titled `title`, made on its own connection.
Window make_window(Display* display, const char* title) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 40, 30, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, window, title);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

class XWindowHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.ok()) GTEST_SKIP() << "no display";
        testing::tolerate_vanishing_windows();
        own = XOpenDisplay(nullptr);
        ASSERT_NE(own, nullptr);
    }
    void TearDown() override {
        if (own) XCloseDisplay(own);
    }
    XDisplay x;
    Display* own = nullptr;
};

TEST_F(XWindowHelper, RequestsAboutAGoneWindowFindNothing) {
    const Window window = make_window(own, "gone");
    EXPECT_NE(x.wait_for_window(::getpid(), "gone", 5s), 0u);
    XDestroyWindow(own, window);
    XSync(own, False);

    EXPECT_FALSE(x.is_mapped(window));
    EXPECT_TRUE(x.capture(window).empty());
    x.raise(window);
    x.request_close(window);
    x.click(window, 5, 5);
    EXPECT_EQ(x.find_window(::getpid(), "gone"), 0u);
}

TEST_F(XWindowHelper, FindsAWindowWhileOthersComeAndGo) {
    const Window kept = make_window(own, "kept");
    std::atomic<bool> done = false;
    std::thread churn([&] {
        Display* display = XOpenDisplay(nullptr);
        while (!done) {
            const Window window = make_window(display, "passing");
            XDestroyWindow(display, window);
            XSync(display, False);
        }
        XCloseDisplay(display);
    });
    int found = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) found += x.find_window(::getpid(), "kept") == kept;
    done = true;
    churn.join();
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace murenta
