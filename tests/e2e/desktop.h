// The user's desktop as the suite builds it: a virtual X server, openbox, a
// session bus, Xfce's panel (whose status tray hosts StatusNotifierItems)
// and a private PulseAudio server whose null sink's monitor is the default
// microphone; on request also a compositing manager (xcompmgr). Everything lives under one temporary folder and is stopped,
// in reverse order, when the object goes, also when a test fails.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/pulse_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace murenta::e2e {

enum class WindowManager { openbox, xfwm4 };

struct DesktopOptions {
    // Many X11 desktops composite; plain openbox, the default, does not.
    bool compositor = false;
    // Xfce's own, xfwm4, runs without its compositor.
    WindowManager window_manager = WindowManager::openbox;
    // Openbox with the bindings of the system's rc.xml (a double click on a
    // title maximises), as a user's desktop has them; else its few built-in ones.
    bool system_window_manager_config = false;
    int screen_width = 1920;
    int screen_height = 1080;
};

class Desktop {
public:
    explicit Desktop(DesktopOptions options = {});  // throws std::runtime_error with what did not start
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    const std::string& display() const { return display_; }
    testing::PrivatePulseServer& pulse() { return *pulse_; }

    // The variables that place a program on this desktop: display, bus,
    // sound server. Homes are the caller's.
    std::map<std::string, std::string> environment() const;

    // Runs a command through /bin/sh with the desktop's variables; its exit status.
    int run(const std::string& command) const;
    // The same, returning what the command printed on standard output.
    std::string capture(const std::string& command) const;

    // The ALSA configuration that sends a program's default device to the
    // private sound server; a program finds it as $XDG_CONFIG_HOME/alsa/asoundrc.
    std::filesystem::path alsa_config() const;

    // Starts xcompmgr (returns once it holds the screen), or stops it, while
    // programs run: compositing comes and goes on a live desktop too.
    void start_compositor();
    void stop_compositor();

private:
    std::string shell_line(const std::string& command) const;
    void start_bus();
    void start_panel();

    testing::TempDir root_;
    std::string display_;
    std::string bus_address_;
    std::map<std::string, std::string> home_;
    std::vector<std::unique_ptr<testing::ChildProcess>> started_;  // stopped last to first
    std::unique_ptr<testing::PrivatePulseServer> pulse_;
    testing::ChildProcess* compositor_ = nullptr;  // one of started_
};

}  // namespace murenta::e2e
