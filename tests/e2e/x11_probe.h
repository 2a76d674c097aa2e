// What the suite looks at on the X display: the windows of a process, the
// focus, and pictures of the screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace murenta::e2e {

struct XWindow {
    unsigned long id = 0;
    std::string title;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;  // on the root window
};

// The client windows (those with _NET_WM_PID) of a process.
std::vector<XWindow> windows_of_process(pid_t pid);
std::optional<XWindow> window_titled(pid_t pid, const std::string& title);
// The window of the panel (xfce4-panel), the widest of them.
std::optional<XWindow> panel_window();

// The window that the window manager calls active (_NET_ACTIVE_WINDOW).
unsigned long active_window();

// Asks the window manager to close `window`, as its title-bar button does.
void request_close(unsigned long window);

// The window manager's frame around a client window, in pixels on each side.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<FrameExtents> frame_extents(unsigned long window);

// The atoms' names in a property of `window` ("_NET_WM_STATE", "_NET_WM_ALLOWED_ACTIONS").
std::vector<std::string> atom_names(unsigned long window, const char* property);

// Asks the window manager to maximise `window` (both ways) or to restore it,
// as a pager or a keyboard shortcut does.
void request_maximized(unsigned long window, bool maximized);

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
};

Picture grab_screen(int x, int y, int width, int height);
void save_png(const Picture& picture, const std::filesystem::path& path);
// How many different colours the picture holds (a blank one holds one or two).
std::size_t colour_count(const Picture& picture);
// How many pixels are far from the picture's most common colour.
std::size_t pixels_unlike_background(const Picture& picture);

// Whether a compositing manager holds the screen's _NET_WM_CM_S0 selection.
bool compositing_manager_running();

// Turns the server's key auto-repeat on, as a user's desktop has it; whether
// the server then says it is on.
bool turn_auto_repeat_on();

// A window of vertical stripes at the bottom of the stack, under every managed
// window, that stands for the wallpaper: what a transparent window must let
// through. The X server itself repaints it; it goes with the object.
class Backdrop {
public:
    Backdrop(int x, int y, int width, int height);
    ~Backdrop();
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;

    // The colour of a stripe, and of the pixel at (x, y) on the root window.
    static constexpr std::uint32_t stripe_colours[2] = {0xe8a317, 0x2f6fd6};
    static constexpr int stripe_width = 6;
    std::uint32_t colour_at(int x) const { return stripe_colours[((x - x_) / stripe_width) % 2]; }

private:
    void* display_ = nullptr;  // Display*
    unsigned long window_ = 0;
    unsigned long pixmap_ = 0;
    int x_ = 0;
};

}  // namespace murenta::e2e
