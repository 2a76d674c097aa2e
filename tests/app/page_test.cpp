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
#include <iterator>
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

struct Layout {
    ImagePtr image;
    bool drawn = false;
    long long window_to_layout_ms = 0;
    std::string output;
    std::string frontend_errors;  // the interface log's lines, empty when none
};

// Starts the program with `settings_json` and waits until `drawn(image)` holds
// for its main window, or 20 s pass.
Layout run_until(const std::string& settings_json, bool (*drawn)(XImage*), const std::string& shot_name) {
    Layout result;
    TempDir home;
    const fs::path data = home.path() / "data";
    fs::create_directories(data / "com.murenta.app");
    std::ofstream(data / "com.murenta.app" / "settings.json") << settings_json;

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return result;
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
    const auto window_seen = Clock::now();
    while (main && !result.drawn && Clock::now() < deadline) {
        // Other desktop tests open windows on the same display: keep ours on
        // top, since the server only keeps the pixels of what is visible.
        XRaiseWindow(display.get(), main);
        XSync(display.get(), False);
        result.image = capture(display.get(), main);
        result.drawn = result.image && drawn(result.image.get());
        if (!result.drawn) std::this_thread::sleep_for(10ms);
    }
    result.window_to_layout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - window_seen).count();
    if (result.image) {
        const char* keep = std::getenv("MURENTA_SCREENSHOTS");
        save_png(result.image.get(), fs::path(keep ? keep : home.path().c_str()) / (shot_name + ".png"));
    }
    // Let the rest of the start-up's loads run before the log is read.
    if (result.drawn) std::this_thread::sleep_for(1s);
    result.output = program.standard_output() + program.standard_error();
    program.terminate();
    std::ifstream log(data / "com.murenta.app" / "logs" / "frontend-errors.txt");
    result.frontend_errors.assign(std::istreambuf_iterator<char>(log), {});
    return result;
}

bool light_layout(XImage* image) {
    if (image->width < 600 || image->height < 300) return false;
    const Rgb ground = pixel(image, 500, 300);
    const Rgb brand = pixel(image, 24, 28);
    return ground.r > 230 && ground.g > 230 && ground.b > 230 && brand.b > brand.r + 40 && brand.b > brand.g + 40;
}

TEST(Page, MainWindowLeavesTheLoadingScreenForTheMainLayout) {
    // The brand square exists only in the main layout, which the page draws
    // once get_settings has answered: the reply has reached the page.
    const Layout layout = run_until(R"({"onboardingDone": true})", shows_brand_square, "real-main-layout");
    ASSERT_TRUE(layout.drawn) << layout.output;
    EXPECT_GT(distinct_colours(layout.image.get()), 8u);
    EXPECT_NE(layout.output.find("[murenta] get_settings chamado"), std::string::npos);
    // The page ran in the real web view without an uncaught error or rejection.
    EXPECT_EQ(layout.frontend_errors, "");
    std::printf("[figure] main window seen to main layout drawn: %lld ms\n", layout.window_to_layout_ms);
}

TEST(Page, LightThemeInvertsThePageInTheWebView) {
    const Layout layout =
        run_until(R"({"onboardingDone": true, "theme": "light"})", light_layout, "real-main-layout-light");
    EXPECT_TRUE(layout.drawn) << layout.output;
}

}  // namespace
}  // namespace murenta
