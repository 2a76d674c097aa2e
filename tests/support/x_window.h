// The program's windows as a user sees them on the test display: found by
// process and title, captured to pixels and PNG files, clicked with XTest.
//
// Windows of other tests on the same display come and go at any time: a
// request about one that has gone fails quietly (the call reports nothing
// found) instead of ending the test process, as Xlib's default handler would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace murenta::testing {

struct Capture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    bool empty() const { return pixels.empty(); }
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // How many different colours the area holds: a blank window has one.
    std::size_t colours(int x0, int y0, int x1, int y1) const;
    bool save_png(const std::filesystem::path& path) const;
};

// 8-bit channels of a 0xRRGGBB pixel.
constexpr int red(std::uint32_t rgb) { return static_cast<int>(rgb >> 16 & 0xff); }
constexpr int green(std::uint32_t rgb) { return static_cast<int>(rgb >> 8 & 0xff); }
constexpr int blue(std::uint32_t rgb) { return static_cast<int>(rgb & 0xff); }

// Writes `width` x `height` pixels of 3 bytes (rows top to bottom) as a PNG,
// creating the folder; false with `error` set when it cannot.
bool save_rgb_png(const std::uint8_t* rgb, int width, int height, const std::filesystem::path& path,
                  std::string* error = nullptr);

// Makes a failed request about a window that has gone (or is not mapped)
// harmless for the whole process; other errors are printed and skipped.
// XDisplay calls it; code with its own Xlib connection may call it too.
void tolerate_vanishing_windows();

// One connection to an X display, by default the one named by DISPLAY;
// closed when dropped.
class XDisplay {
public:
    XDisplay();
    explicit XDisplay(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The top-level client window of `pid` titled `title`, among the window
    // manager's clients now; 0 when none.
    unsigned long find_window(pid_t pid, const std::string& title);
    // find_window polled until `timeout` (stretched by the tests' patience);
    // 0 when none appeared.
    unsigned long wait_for_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
    // Whether `window` is on screen (viewable) after the requests so far.
    bool is_mapped(unsigned long window);
    // `window`'s pixels; empty unless it is viewable.
    Capture capture(unsigned long window);
    // Puts `window` above the others: the server keeps only visible pixels.
    void raise(unsigned long window);
    // Asks `window` to close, as its title bar's button does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);
    // A left click at (x, y) inside `window`, as the pointer would make it.
    void click(unsigned long window, int x, int y);

private:
    void* display_ = nullptr;
};

// Where a test leaves its screenshots: MURENTA_SHOTS, or the working directory.
std::filesystem::path shots_dir();

}  // namespace murenta::testing
