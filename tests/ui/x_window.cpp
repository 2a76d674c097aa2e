/*
 * Drives real windows over one X connection: it finds them in the list the window manager keeps on
 * the root window, copies their pixels into a packed RGB array and sends pointer input through
 * XTest. The connection is kept as a void pointer and cast back at each use. The XDisplay methods
 * use it unchecked, so ok() must be true before they are called. The usual order is
 * wait_for_window, then its id goes to capture or click, and the resulting Capture can be
 * inspected or saved without the display.
 */
#include "ui/x_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unordered_set>

// Xlib's macros (None, Bool, Status) must come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace murenta::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::vector<Window> client_windows(Display* display) {
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type;
    int format;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    // The length is counted in 32-bit units, so at most 1024 windows are read. Without the
    // property the result is an empty list.
    if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success && data) {
        // Xlib hands format 32 items over as an array of C longs, even where a long has 64 bits,
        // so they can be read as Window values.
        auto* list = reinterpret_cast<Window*>(data);
        windows.assign(list, list + count);
        XFree(data);
    }
    return windows;
}

pid_t window_pid(Display* display, Window window) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // Stays -1 when the window does not carry the property, so such a window matches no real
    // process id.
    pid_t pid = -1;
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success && data) {
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

}  // namespace

std::size_t Capture::colours(int x0, int y0, int x1, int y1) const {
    std::unordered_set<std::uint32_t> seen;
    // The area is half-open and clipped to the image: on a 40x30 capture, (-5, 0, 100, 10) scans
    // columns 0 to 39 and rows 0 to 9. An area that misses the image counts 0.
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) seen.insert(at(x, y));
    return seen.size();
}

bool Capture::save_png(const std::filesystem::path& path) const {
    if (width == 0 || height == 0) return false;
    std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The casts keep the low eight bits, so 0x123456 is written as the bytes 0x12, 0x34, 0x56.
        rgb[i * 3] = static_cast<guchar>(pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<guchar>(pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<guchar>(pixels[i]);
    }
    // The pixbuf borrows the buffer and gets no release callback, so rgb must stay alive until the
    // unref below. The rows are packed without padding, hence the stride of width * 3.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
    if (!pixbuf) return false;
    std::filesystem::create_directories(path.parent_path());
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {}

XDisplay::~XDisplay() {
    if (display_) XCloseDisplay(dpy(display_));
}

unsigned long XDisplay::wait_for_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        for (Window window : client_windows(dpy(display_))) {
            if (window_pid(dpy(display_), window) != pid) continue;
            char* name = nullptr;
            // The name is allocated by Xlib, so it is compared first and then freed on both the
            // match and the mismatch path.
            if (XFetchName(dpy(display_), window, &name) && name) {
                const bool match = title == name;
                XFree(name);
                if (match) return window;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

Capture XDisplay::capture(unsigned long window) {
    Capture capture;
    XWindowAttributes attributes{};
    // Waits until the server has handled what this connection sent earlier, such as a click still
    // on its way.
    XSync(dpy(display_), False);
    if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return capture;
    XImage* image = XGetImage(dpy(display_), window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return capture;
    // The size is set once the image has arrived, so a failed capture stays 0 by 0 and save_png
    // refuses it.
    capture.width = attributes.width;
    capture.height = attributes.height;
    // Pixels are stored row by row, as at() expects. Bits above the low 24 are masked off so that
    // they cannot make equal colours count as different.
    capture.pixels.resize(static_cast<std::size_t>(capture.width) * capture.height);
    for (int y = 0; y < capture.height; ++y)
        for (int x = 0; x < capture.width; ++x)
            capture.pixels[static_cast<std::size_t>(y) * capture.width + x] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return capture;
}

void XDisplay::click(unsigned long window, int x, int y) {
    Display* display = dpy(display_);
    int root_x = 0, root_y = 0;
    Window child = 0;
    // XTest moves the pointer in root coordinates: with the window's origin at (100, 50), a click
    // at (5, 5) goes to (105, 55).
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    // The release is delayed by 20 milliseconds, so press and release do not fall on the same
    // instant.
    XTestFakeButtonEvent(display, 1, False, 20);
    // Sends the events without waiting for the server or the program to act on them.
    XFlush(display);
}

std::filesystem::path shots_dir() {
    const char* dir = std::getenv("MURENTA_SHOTS");
    // An empty variable counts as unset.
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "shots";
}

}  // namespace murenta::testing
