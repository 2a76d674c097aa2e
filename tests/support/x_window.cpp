/*
 * Finds, captures and drives X11 windows over an Xlib connection, and writes pixels out as PNG
 * files. A test takes a window id from find_window or wait_for_window and passes it to the other
 * XDisplay methods; the id is not owned here and may go stale between calls. Both constructors
 * install the process-wide error handler before opening the display, so a query about a vanished
 * window ends as 0, false or an empty Capture.
 */
#include "support/x_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "support/patience.h"

// Xlib's macros (None, Bool, Status) must come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace murenta::testing {

namespace {

// The header holds the connection as void*, which keeps Xlib's macros out of the files that
// include it.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// BadWindow and BadDrawable: the window is gone; BadMatch: it is not mapped
// (XGetImage). The failing call returns its "nothing" value and the caller
// moves on.
int skip_x_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadDrawable || error->error_code == BadMatch)
        return 0;
    // An error handler must not send requests to the server; XGetErrorText only looks the text up
    // locally.
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error skipped: %s (request %d)\n", text, error->request_code);
    return 0;
}

// One 32-bit-item property of `window`; empty when it is not set or the window is gone.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property, Atom type,
                                         long max_items) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // A property of another type comes back with no items, so it also gives an empty result.
    if (XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual, &format, &count,
                           &remaining, &data) == Success && data) {
        if (format == 32) {
            // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading
            // them as 32-bit integers would split every value.
            const auto* items = reinterpret_cast<unsigned long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
    }
    return values;
}

}  // namespace

void tolerate_vanishing_windows() {
    static std::once_flag installed;
    // Installed once only, so that a later XDisplay does not replace a handler set in between.
    std::call_once(installed, [] { XSetErrorHandler(skip_x_error); });
}

std::size_t Capture::colours(int x0, int y0, int x1, int y1) const {
    std::unordered_set<std::uint32_t> seen;
    // The area is half-open and clamped to the picture: x from -5 to 20 on a 10 pixel wide capture
    // visits 0 to 9, and an area wholly outside gives 0.
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) seen.insert(at(x, y));
    return seen.size();
}

bool Capture::save_png(const std::filesystem::path& path) const {
    if (width == 0 || height == 0) return false;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        rgb[i * 3] = static_cast<std::uint8_t>(red(pixels[i]));
        rgb[i * 3 + 1] = static_cast<std::uint8_t>(green(pixels[i]));
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(blue(pixels[i]));
    }
    return save_rgb_png(rgb.data(), width, height, path);
}

bool save_rgb_png(const std::uint8_t* rgb, int width, int height, const std::filesystem::path& path,
                  std::string* error) {
    // The pixbuf borrows `rgb` without copying or freeing it, so the buffer must stay alive until
    // the unref below. Rows are packed, width * 3 bytes each.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    if (!pixbuf) {
        if (error) *error = "no picture to save";
        return false;
    }
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    GError* failure = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &failure, nullptr);
    g_object_unref(pixbuf);
    if (failure) {
        if (error) *error = failure->message;
        g_error_free(failure);
    }
    return saved;
}

XDisplay::XDisplay() {
    tolerate_vanishing_windows();
    display_ = XOpenDisplay(nullptr);
}

XDisplay::XDisplay(const std::string& name) {
    tolerate_vanishing_windows();
    display_ = XOpenDisplay(name.c_str());
}

XDisplay::~XDisplay() {
    if (display_) XCloseDisplay(dpy(display_));
}

unsigned long XDisplay::find_window(pid_t pid, const std::string& title) {
    Display* display = dpy(display_);
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    // Looks at no more than the first 1024 clients. Without a window manager that publishes this
    // list, nothing is found.
    for (Window window : long_property(display, DefaultRootWindow(display), client_list, XA_WINDOW, 1024)) {
        const auto owner = long_property(display, window, wm_pid, XA_CARDINAL, 1);
        // A window that sets no process id, or went away since the list was read, is passed over.
        if (owner.empty() || static_cast<pid_t>(owner[0]) != pid) continue;
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            // The comparison is exact and its result is kept, because the name must be freed
            // before returning.
            const bool match = title == name;
            XFree(name);
            if (match) return window;
        }
    }
    return 0;
}

unsigned long XDisplay::wait_for_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + patient(timeout);
    // The first look comes before the clock is checked, so even a timeout of 0 gets one.
    do {
        if (const unsigned long window = find_window(pid, title)) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}

bool XDisplay::is_mapped(unsigned long window) {
    XWindowAttributes attributes{};
    XSync(dpy(display_), False);
    // IsViewable also needs every ancestor mapped: a mapped window inside an unmapped frame does
    // not count.
    return XGetWindowAttributes(dpy(display_), window, &attributes) && attributes.map_state == IsViewable;
}

Capture XDisplay::capture(unsigned long window) {
    Capture capture;
    XWindowAttributes attributes{};
    XSync(dpy(display_), False);
    if (!XGetWindowAttributes(dpy(display_), window, &attributes) || attributes.map_state != IsViewable)
        return capture;
    XImage* image = XGetImage(dpy(display_), window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // The window can vanish or be unmapped after the check above. The size is set only once there
    // is an image, so a failed capture stays 0 x 0.
    if (!image) return capture;
    capture.width = attributes.width;
    capture.height = attributes.height;
    capture.pixels.resize(static_cast<std::size_t>(capture.width) * capture.height);
    // XGetPixel deals with the image's byte order and row padding, and the mask drops bits above
    // the 24 of colour. In a 1920 pixel wide capture, (36, 40) lands at index 40 * 1920 + 36 =
    // 76836.
    for (int y = 0; y < capture.height; ++y)
        for (int x = 0; x < capture.width; ++x)
            capture.pixels[static_cast<std::size_t>(y) * capture.width + x] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return capture;
}

void XDisplay::raise(unsigned long window) {
    XRaiseWindow(dpy(display_), window);
    // Returns once the server has handled the raise, which does not mean the program has redrawn
    // the parts that were covered.
    XSync(dpy(display_), False);
}

void XDisplay::request_close(unsigned long window) {
    Display* display = dpy(display_);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window. The call
    // does not wait for the window to close.
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
}

void XDisplay::click(unsigned long window, int x, int y) {
    Display* display = dpy(display_);
    int root_x = 0, root_y = 0;
    Window child = 0;
    // XTest takes screen positions: with the window at (100, 50), a click at (10, 20) goes to
    // (110, 70). Whatever window is on top there receives it, so `window` must not be covered.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    // The release follows the press by 20 ms. The flush sends all three events without waiting for
    // the program to react.
    XTestFakeButtonEvent(display, 1, False, 20);
    XFlush(display);
}

std::filesystem::path shots_dir() {
    const char* dir = std::getenv("MURENTA_SHOTS");
    // An empty MURENTA_SHOTS counts as unset. The folder is not created here; save_rgb_png does
    // that when it writes.
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "shots";
}

}  // namespace murenta::testing
