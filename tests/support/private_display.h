// An X server of the test's own (Xvfb), optionally with openbox, for tests
// that read pixels or click: on the suite's shared display, the windows of
// tests running beside this one lie over ours, and a capture or a click then
// meets theirs.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace murenta::testing {

class PrivateDisplay {
public:
    // Starts the server (and the window manager, once it frames the windows
    // mapped on the screen). Check ok(): false when Xvfb or openbox could not start.
    explicit PrivateDisplay(bool window_manager = true);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ok() const { return ready_; }
    // ":N", for a program's DISPLAY.
    const std::string& name() const { return name_; }

    // Points this process's DISPLAY at the server while the object lives, so
    // that XDisplay, GTK and every program the test starts use it.
    void make_default();

private:
    std::string name_;
    std::string previous_display_;
    bool had_previous_display_ = false;
    bool made_default_ = false;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> manager_;
};

}  // namespace murenta::testing
