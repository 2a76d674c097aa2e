// The program's windows as a user sees them on the test display: found by
// process and title, captured to pixels and PNG files, clicked with XTest.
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

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // How many different colours the area holds: a blank window has one.
    std::size_t colours(int x0, int y0, int x1, int y1) const;
    bool save_png(const std::filesystem::path& path) const;
};

// One connection to the display named by DISPLAY; closed when dropped.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The top-level client window of `pid` titled `title`, polled until `timeout`; 0 when none.
    unsigned long wait_for_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
    Capture capture(unsigned long window);
    // A left click at (x, y) inside `window`, as the pointer would make it.
    void click(unsigned long window, int x, int y);

private:
    void* display_ = nullptr;
};

// Where a test leaves its screenshots: MURENTA_SHOTS, or the working directory.
std::filesystem::path shots_dir();

}  // namespace murenta::testing
