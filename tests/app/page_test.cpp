// The real program's main window on the test display: the embedded page
// leaves its loading screen for the main layout once the program has
// answered its commands. The window's pixels are read back from the X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

// Xlib's macros (None, Bool, Status) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::TempDir;

struct Rgb {
    int r, g, b;
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
    void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// The client window of `pid` titled `title`, among the window manager's clients.
Window find_window(Display* display, pid_t pid, const std::string& title) {
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) != Success || !data)
        return 0;
    auto* windows = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
        unsigned char* pid_data = nullptr;
        unsigned long pid_count = 0;
        if (XGetWindowProperty(display, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &pid_count,
                               &remaining, &pid_data) == Success && pid_data) {
            const auto window_pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(pid_data));
            XFree(pid_data);
            char* name = nullptr;
            if (window_pid == pid && XFetchName(display, windows[i], &name) && name) {
                if (title == name) found = windows[i];
                XFree(name);
            }
        }
    }
    XFree(data);
    return found;
}

ImagePtr capture(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return nullptr;
    return ImagePtr(
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap));
}

Rgb pixel(XImage* image, int x, int y) {
    const unsigned long p = XGetPixel(image, x, y);
    return {static_cast<int>((p & image->red_mask) >> 16), static_cast<int>((p & image->green_mask) >> 8),
            static_cast<int>(p & image->blue_mask)};
}

// The sidebar's brand square: indigo-500 (#625fff) behind a white icon.
bool shows_brand_square(XImage* image) {
    if (image->width < 60 || image->height < 60) return false;
    const Rgb c = pixel(image, 24, 28);
    return c.b > 220 && c.r > 70 && c.r < 130 && c.g > 70 && c.g < 130;
}

std::size_t distinct_colours(XImage* image) {
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height; y += 3)
        for (int x = 0; x < image->width; x += 3) colours.insert(XGetPixel(image, x, y));
    return colours.size();
}

void save_png(XImage* image, const fs::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height);
    guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const Rgb c = pixel(image, x, y);
            guchar* p = rows + y * stride + x * 3;
            p[0] = static_cast<guchar>(c.r);
            p[1] = static_cast<guchar>(c.g);
            p[2] = static_cast<guchar>(c.b);
        }
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

TEST(Page, MainWindowLeavesTheLoadingScreenForTheMainLayout) {
    TempDir home;
    const fs::path data = home.path() / "data";
    fs::create_directories(data / "com.murenta.app");
    std::ofstream(data / "com.murenta.app" / "settings.json") << R"({"onboardingDone": true})";

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display) << "no X display";
    ChildProcess program({MURENTA_BINARY}, {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", data.string()},
                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                            {"XDG_CACHE_HOME", (home.path() / "cache").string()}});

    Window main = 0;
    const auto deadline = Clock::now() + 20s;
    while (!main && Clock::now() < deadline) {
        main = find_window(display.get(), program.pid(), "Murenta");
        if (!main) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(main, 0u) << program.standard_output() << program.standard_error();
    const auto window_seen = Clock::now();

    // The brand square exists only in the main layout, which the page draws
    // once get_settings has answered: the reply has reached the page.
    ImagePtr image;
    bool layout = false;
    while (!layout && Clock::now() < deadline) {
        image = capture(display.get(), main);
        layout = image && shows_brand_square(image.get());
        if (!layout) std::this_thread::sleep_for(10ms);
    }
    const auto drawn = Clock::now();
    if (image) {
        const char* keep = std::getenv("MURENTA_SCREENSHOTS");
        save_png(image.get(), fs::path(keep ? keep : home.path().c_str()) / "real-main-layout.png");
    }
    ASSERT_TRUE(layout) << program.standard_output() << program.standard_error();
    EXPECT_GT(distinct_colours(image.get()), 8u);
    EXPECT_NE(program.standard_output().find("[murenta] get_settings chamado"), std::string::npos);
    std::printf("[figure] main window seen to main layout drawn: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(drawn - window_seen).count()));
    program.terminate();
}

}  // namespace
}  // namespace murenta
