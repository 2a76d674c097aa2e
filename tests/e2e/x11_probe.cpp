/*
 * Looks at and acts on the X screen from outside the program: finds windows, asks the window
 * manager for changes, reads pixels and lays a striped backdrop. Each query opens a display
 * connection of its own and closes it on return, so queries share no state and see the screen as
 * it is at that moment. Window searches walk the whole tree from the root and read properties of
 * each window. The backdrop is the exception: it keeps its connection for as long as it lives.
 */
#include "e2e/x11_probe.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murenta::e2e {
namespace {

// Closes the connection on every way out, exceptions included.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle open_display() {
    // Windows come and go while the suite walks the tree.
    testing::tolerate_vanishing_windows();
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) throw std::runtime_error("cannot open the X display");
    return display;
}

// Reads a property of 32-bit items; empty when it is not set.
std::vector<unsigned long> cardinal_property(Display* display, Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // The limit of 64 counts 32-bit units, so at most 64 items are read. A property of another
    // type than `type` gives no items, as if it were not set.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 32) {
            // Xlib hands out 32-bit items as an array of longs, eight bytes each on a 64-bit
            // system; reading them as 32-bit integers would give wrong values.
            const auto* items = reinterpret_cast<unsigned long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
    }
    return values;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME when that one is missing or empty.
std::string title_of(Display* display, Window window) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

XWindow describe(Display* display, Window window) {
    XWindow info;
    info.id = window;
    info.title = title_of(display, window);
    XWindowAttributes attributes{};
    // If the window has gone by now, the size, the position and `viewable` keep their initial
    // values.
    if (XGetWindowAttributes(display, window, &attributes)) {
        // IsViewable also requires every ancestor to be mapped, so a window inside a hidden frame
        // does not count.
        info.viewable = attributes.map_state == IsViewable;
        info.width = attributes.width;
        info.height = attributes.height;
        Window child = 0;
        // The attributes give a position relative to the parent, which may be the window manager's
        // frame; translating the corner (0, 0) gives the place on the screen.
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &info.x, &info.y, &child);
    }
    return info;
}

// Visits a window before its children, in the order the server lists them. A window that vanished
// after its parent was listed ends only its own branch.
template <typename Visit>
void walk(Display* display, Window window, const Visit& visit) {
    visit(window);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) walk(display, children[i], visit);
    if (children) XFree(children);
}

}  // namespace

// Relies on _NET_WM_PID, which programs set on their own windows; a window without it is left out.
// Hidden windows are included, so callers must look at `viewable`.
std::vector<XWindow> windows_of_process(pid_t pid) {
    auto display = open_display();
    std::vector<XWindow> found;
    walk(display.get(), DefaultRootWindow(display.get()), [&](Window window) {
        const auto owner = cardinal_property(display.get(), window, "_NET_WM_PID", XA_CARDINAL);
        if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid) found.push_back(describe(display.get(), window));
    });
    return found;
}

// The title must match exactly; with several matches the first in tree order wins.
std::optional<XWindow> window_titled(pid_t pid, const std::string& title) {
    for (auto& window : windows_of_process(pid))
        if (window.title == title) return window;
    return std::nullopt;
}

std::optional<XWindow> panel_window() {
    auto display = open_display();
    std::optional<XWindow> widest;
    walk(display.get(), DefaultRootWindow(display.get()), [&](Window window) {
        XClassHint hint{};
        if (!XGetClassHint(display.get(), window, &hint)) return;
        const bool panel = hint.res_name && std::string(hint.res_name) == "xfce4-panel";
        // Xlib allocated both strings; they are freed before the return for windows of other
        // programs.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!panel) return;
        const auto info = describe(display.get(), window);
        // The panel's process may own several windows. Of viewable ones 180, 800 and 1280 wide,
        // the first is too narrow and the last is returned.
        if (info.viewable && info.width > 200 && (!widest || info.width > widest->width)) widest = info;
    });
    return widest;
}

unsigned long active_window() {
    auto display = open_display();
    const auto active = cardinal_property(display.get(), DefaultRootWindow(display.get()), "_NET_ACTIVE_WINDOW",
                                          XA_WINDOW);
    // 0 stands for no active window, since no X window has that id.
    return active.empty() ? 0 : active[0];
}

namespace {

// Sends the window manager a request about `window`, as a pager does.
void send_to_window_manager(unsigned long window, const char* message, std::initializer_list<long> data) {
    auto display = open_display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), message, False);
    event.xclient.format = 32;
    // The event has room for five longs; those not given stay 0 from the initialisation above.
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    // The event goes to the root window with the masks that a window manager selects there, which
    // is how it receives requests about windows of other clients.
    XSendEvent(display.get(), DefaultRootWindow(display.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Sends the request without waiting for its effect: on return the window manager may not have
    // acted yet.
    XFlush(display.get());
}

}  // namespace

void request_close(unsigned long window) {
    send_to_window_manager(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2});  // 2: a pager or tool acting for the user
}

std::optional<FrameExtents> frame_extents(unsigned long window) {
    auto display = open_display();
    const auto values = cardinal_property(display.get(), window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // The property holds four numbers: left, right, top and bottom. Nothing is returned while the
    // window manager has not set them.
    if (values.size() != 4) return std::nullopt;
    return FrameExtents{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                        static_cast<int>(values[3])};
}

// Turns a property that lists atoms into their names, in the property's order; a property that is
// not set gives an empty list.
std::vector<std::string> atom_names(unsigned long window, const char* property) {
    auto display = open_display();
    std::vector<std::string> names;
    for (const auto atom : cardinal_property(display.get(), window, property, XA_ATOM)) {
        char* name = XGetAtomName(display.get(), atom);
        if (!name) continue;
        names.emplace_back(name);
        XFree(name);
    }
    return names;
}

void request_maximized(unsigned long window, bool maximized) {
    long vertical = 0, horizontal = 0;
    {
        // The atoms belong to the server, not to the connection, so they stay valid after this one
        // closes and the request opens another. Both directions travel in one message and change
        // together.
        auto display = open_display();
        vertical = static_cast<long>(XInternAtom(display.get(), "_NET_WM_STATE_MAXIMIZED_VERT", False));
        horizontal = static_cast<long>(XInternAtom(display.get(), "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    }
    // 1 adds, 0 removes; 2: a pager or tool acting for the user.
    send_to_window_manager(window, "_NET_WM_STATE", {maximized ? 1 : 0, vertical, horizontal, 2});
}

Picture grab_screen(int x, int y, int width, int height) {
    auto display = open_display();
    // Reading from the root window takes in the windows shown above it, so the picture is what the
    // user would see in that rectangle.
    XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("cannot read the screen");
    Picture picture{width, height, {}};
    picture.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The shifts expect eight bits per colour with red highest: 0x10b981 is stored as 16,
            // 185, 129.
            const unsigned long pixel = XGetPixel(image, column, row);
            picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
            picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
            picture.rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return picture;
}

void save_png(const Picture& picture, const std::filesystem::path& path) {
    std::string error;
    if (!testing::save_rgb_png(picture.rgb.data(), picture.width, picture.height, path, &error))
        throw std::runtime_error("cannot save " + path.string() + ": " + error);
}

std::size_t colour_count(const Picture& picture) {
    std::map<std::uint32_t, std::size_t> colours;
    // Packs the three bytes into one number as the key. Adding 2 to the index, rather than
    // subtracting from the size, keeps the test right for an empty picture, where the subtraction
    // would wrap.
    for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
        ++colours[(std::uint32_t{picture.rgb[i]} << 16) | (std::uint32_t{picture.rgb[i + 1]} << 8) | picture.rgb[i + 2]];
    return colours.size();
}

// Takes the most frequent colour as the background and counts the pixels clearly away from it.
// Between equally frequent colours the lowest key wins, because the map is sorted and max_element
// keeps the first.
std::size_t pixels_unlike_background(const Picture& picture) {
    std::map<std::uint32_t, std::size_t> colours;
    auto key = [&](std::size_t i) {
        return (std::uint32_t{picture.rgb[i]} << 16) | (std::uint32_t{picture.rgb[i + 1]} << 8) | picture.rgb[i + 2];
    };
    for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3) ++colours[key(i)];
    // Without pixels there is no largest entry to read below.
    if (colours.empty()) return 0;
    const auto background = std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first;
    std::size_t unlike = 0;
    for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3) {
        const auto colour = key(i);
        const int dr = static_cast<int>(colour >> 16) - static_cast<int>(background >> 16);
        const int dg = static_cast<int>((colour >> 8) & 0xff) - static_cast<int>((background >> 8) & 0xff);
        const int db = static_cast<int>(colour & 0xff) - static_cast<int>(background & 0xff);
        // The differences of the three channels are added: against white, (235,235,235) gives 60
        // and is still background, (234,235,235) gives 61 and counts.
        if (std::abs(dr) + std::abs(dg) + std::abs(db) > 60) ++unlike;
    }
    return unlike;
}

bool turn_auto_repeat_on() {
    const DisplayHandle display = open_display();
    XAutoRepeatOn(display.get());
    XKeyboardState keyboard{};
    // Asks the server for its state, so the result tells whether the setting took effect and not
    // just that it was requested.
    XGetKeyboardControl(display.get(), &keyboard);
    return keyboard.global_auto_repeat == AutoRepeatModeOn;
}

bool compositing_manager_running() {
    auto display = open_display();
    // By convention a compositing manager owns a selection named after its screen: _NET_WM_CM_S0
    // for screen 0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display.get()));
    return XGetSelectionOwner(display.get(), XInternAtom(display.get(), name.c_str(), False)) != None;
}

// Keeps the connection open in a member, since the server destroys a client's windows when its
// connection ends.
Backdrop::Backdrop(int x, int y, int width, int height) : x_(x) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("cannot open the X display");
    display_ = display;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    // Only a TrueColor screen is expected here (Xvfb at 24 bits).
    pixmap_ = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            static_cast<unsigned>(DefaultDepth(display, screen)));
    GC gc = XCreateGC(display, pixmap_, 0, nullptr);
    // Stripes alternate between the two colours by their index. The last may reach past the right
    // edge, where the server cuts it off.
    for (int left = 0; left < width; left += stripe_width) {
        XSetForeground(display, gc, stripe_colours[(left / stripe_width) % 2]);
        XFillRectangle(display, pixmap_, gc, left, 0, stripe_width, static_cast<unsigned>(height));
    }
    XFreeGC(display, gc);
    XSetWindowAttributes attributes{};
    // Keeps the window manager from framing, moving or focusing the window.
    attributes.override_redirect = True;
    // The server paints a background pixmap by itself, so the stripes come back after being
    // covered although this client handles no events.
    attributes.background_pixmap = pixmap_;
    window_ = XCreateWindow(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap,
                            &attributes);
    XMapWindow(display, window_);
    XLowerWindow(display, window_);
    // Waits until the server has carried out the requests, so a grab over another connection finds
    // the backdrop in place.
    XSync(display, False);
}

Backdrop::~Backdrop() {
    auto* display = static_cast<Display*>(display_);
    XDestroyWindow(display, window_);
    XFreePixmap(display, pixmap_);
    XCloseDisplay(display);
}

}  // namespace murenta::e2e
