/*
 * Brings a test desktop up in dependency order: X server, session bus, sound server, silent
 * playback, window manager, optional compositor, panel. Each step adds to the variables that
 * environment() hands to the programs started later, so moving a step changes what its program can
 * reach. The constructor also sets them in the test process itself, which places in-process code
 * on the same desktop. Child processes are kept in started_ in launch order, and the destructor
 * walks it backwards. Startup steps poll until the service answers and throw with its error output
 * if it does not.
 */
#include "e2e/desktop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "e2e/x11_probe.h"
#include "support/patience.h"
#include "support/x_display_number.h"

namespace murenta::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::find_program;

// Creates the missing parent folders first, as the panel's settings path lies several levels below
// a fresh home. A file that cannot be opened throws.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The panel holds only its status tray, at the top of the screen.
constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

}  // namespace

Desktop::Desktop(DesktopOptions options) {
    const fs::path home = root() / "desktop-home";
    fs::create_directories(home / ".config");
    fs::create_directories(root() / "no-config-dirs");
    const fs::path runtime = root() / "runtime";
    fs::create_directories(runtime);
    // The XDG base directory rules want the runtime folder open to its owner alone, so the mode is
    // replaced with 0700 whatever the umask left.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    home_ = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"XDG_DATA_HOME", (home / ".local/share").string()},
             {"XDG_CACHE_HOME", (home / ".cache").string()},
             {"XDG_RUNTIME_DIR", runtime.string()},
             // The panel's settings daemon merges the system's default panel
             // into ours unless it sees no system configuration at all.
             {"XDG_CONFIG_DIRS", (root() / "no-config-dirs").string()},
             {"NO_AT_BRIDGE", "1"}};
    // The suite itself writes nowhere near the user's home either.
    for (const auto& [key, value] : home_) ::setenv(key.c_str(), value.c_str(), 1);

    // Two cases may take one free number at the same moment: the one whose
    // server did not get the number's lock takes the next.
    bool up = false;
    // A number is settled only when this server is running, answers and holds the number's lock.
    // On any other outcome the server object goes at the end of the pass and the next number is
    // tried.
    for (const int number : testing::display_numbers_to_try()) {
        if (testing::display_number_taken(number)) continue;
        display_ = ":" + std::to_string(number);
        auto server = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
            find_program("Xvfb"), display_, "-screen", "0",
            std::to_string(options.screen_width) + "x" + std::to_string(options.screen_height) + "x24", "-nolisten",
            "tcp", "-noreset"});
        ::setenv("DISPLAY", display_.c_str(), 1);
        const auto until = std::chrono::steady_clock::now() + testing::patient(15s);
        // Ends either when the display answers or when the server has exited, as it does on losing
        // the number to another. No bus or sound server exists yet, so run() works here with an
        // empty bus address.
        while (server->running() && run("xdpyinfo >/dev/null 2>&1") != 0) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("Xvfb did not start on " + display_ + ": " + server->standard_error());
            std::this_thread::sleep_for(50ms);
        }
        // An answer to xdpyinfo is not enough, since it may come from another case's server on the
        // same number; the lock must carry this server's pid.
        if (server->running() && testing::display_number_held_by(number, server->pid())) {
            started_.push_back(std::move(server));
            up = true;
            break;
        }
    }
    if (!up) throw std::runtime_error("no free display number for Xvfb");

    // The bus comes before the programs below because environment() passes them its address, which
    // is empty until start_bus returns.
    start_bus();
    pulse_ = std::make_unique<testing::PrivatePulseServer>();
    // The sound server moved XDG_CONFIG_HOME to its own folder for ALSA;
    // the desktop's programs keep theirs.
    ::setenv("XDG_CONFIG_HOME", home_["XDG_CONFIG_HOME"].c_str(), 1);
    // Digital silence into the sink all along: its monitor then runs on the
    // sound server's clock like a live microphone, instead of delivering late
    // blocks whenever nothing plays.
    started_.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{find_program("pacat"), "--playback", "--device=murenta_sink", "--raw",
                                 "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", "/dev/zero"},
        environment()));

    // xfwm4 runs with its own compositor off, which leaves the compositing role free for xcompmgr.
    // The system configuration option matters for openbox only.
    const auto window_manager = options.window_manager == WindowManager::xfwm4
                                    ? std::vector<std::string>{find_program("xfwm4"), "--compositor=off"}
                                    : options.system_window_manager_config
                                          ? std::vector<std::string>{find_program("openbox"), "--config-file",
                                                                     "/etc/xdg/openbox/rc.xml"}
                                          : std::vector<std::string>{find_program("openbox")};
    started_.push_back(std::make_unique<testing::ChildProcess>(window_manager, environment()));
    if (options.compositor) start_compositor();
    start_panel();
}

void Desktop::start_compositor() {
    // A second call while one is recorded does nothing, so options.compositor and a later explicit
    // call do not start two.
    if (compositor_) return;
    started_.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{find_program("xcompmgr")},
                                                               environment()));
    // The plain pointer stays valid while started_ grows or shrinks around it: the vector moves
    // the unique_ptrs, not the processes they own.
    compositor_ = started_.back().get();
    const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
    while (!compositing_manager_running()) {
        if (std::chrono::steady_clock::now() > until || !compositor_->running())
            throw std::runtime_error("xcompmgr did not start: " + compositor_->standard_error());
        std::this_thread::sleep_for(50ms);
    }
}

void Desktop::stop_compositor() {
    if (!compositor_) return;
    compositor_->terminate();
    // Dropped from the list here so the destructor does not meet it again; the pointer is cleared
    // only afterwards, as the search compares against it.
    std::erase_if(started_, [&](const auto& process) { return process.get() == compositor_; });
    compositor_ = nullptr;
    const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
    // The X server may notice the departure a little later than the process ends. Running out of
    // time here is not an error, unlike in start_compositor.
    while (compositing_manager_running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
}

void Desktop::start_bus() {
    // Only the panel's settings service can be started on demand: no keyring
    // or portal pops up, and the program keeps its key secret in its file.
    const fs::path services = root() / "bus-services";
    fs::create_directories(services);
    // Throws if Xfconf is not installed, and also if the copy already exists, so this runs once
    // per root folder.
    fs::copy_file("/usr/share/dbus-1/services/org.xfce.Xfconf.service", services / "org.xfce.Xfconf.service");
    const fs::path config = root() / "session-bus.conf";
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n  <type>session</type>\n"
                       "  <listen>unix:path=" + (root() / "bus").string() + "</listen>\n"
                       "  <servicedir>" + services.string() + "</servicedir>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                       "  </policy>\n</busconfig>\n");
    // Built by hand because environment() would include the still empty bus address. Services the
    // bus starts inherit this environment, which is how the settings daemon finds the test's home.
    auto env = home_;
    env["DISPLAY"] = display_;
    started_.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{find_program("dbus-daemon"), "--nofork", "--config-file=" + config.string(),
                                 "--print-address=1"},
        env));
    // The daemon prints its address once it is listening, so clients started after this line can
    // connect.
    if (!started_.back()->wait_for_output("unix:", 10s))
        throw std::runtime_error("the session bus did not start: " + started_.back()->standard_error());
    bus_address_ = "unix:path=" + (root() / "bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

void Desktop::start_panel() {
    // Written before the panel starts, because the settings daemon reads the file when the panel
    // first asks for its channel.
    write_file(fs::path(home_["XDG_CONFIG_HOME"]) / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", kPanelConfig);
    started_.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{find_program("xfce4-panel"), "--disable-wm-check"}, environment()));
    // One deadline covers both waits below: a window that takes 15 of the 20 seconds leaves 5 for
    // the tray.
    const auto until = std::chrono::steady_clock::now() + testing::patient(20s);
    while (!panel_window()) {
        if (std::chrono::steady_clock::now() > until || !started_.back()->running())
            throw std::runtime_error("xfce4-panel did not show: " + started_.back()->standard_error());
        std::this_thread::sleep_for(100ms);
    }
    // The status tray announces its StatusNotifierWatcher on the bus.
    while (run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.GetNameOwner string:org.kde.StatusNotifierWatcher >/dev/null 2>&1") != 0) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the panel's status tray did not appear: " + started_.back()->standard_error());
        std::this_thread::sleep_for(100ms);
    }
}

Desktop::~Desktop() {
    while (!started_.empty()) {
        // The X server and the bus are the first two entries, so a size of 2 means that all the
        // sound server's clients have stopped. Starting another process before the sound server
        // would shift this number.
        if (started_.size() == 2) pulse_.reset();  // the sound server goes before the bus and the display
        started_.back()->terminate();
        started_.pop_back();
    }
    pulse_.reset();
}

std::map<std::string, std::string> Desktop::environment() const {
    auto env = home_;
    env["DISPLAY"] = display_;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    // Null until the constructor has created the sound server; commands run before then get no
    // PULSE variables.
    if (pulse_) {
        env["PULSE_SERVER"] = pulse_->address();
        env["PULSE_CLIENTCONFIG"] = (pulse_->dir() / "cfg/pulse/client.conf").string();
    }
    return env;
}

// Gives KEY='value' ... sh -c 'command'. The assignments apply to that inner shell and override
// the inherited ones, while pipes and redirections in the command are left for it to interpret.
std::string Desktop::shell_line(const std::string& command) const {
    std::string full;
    for (const auto& [key, value] : environment()) full += key + "=" + quoted(value) + " ";
    return full + "sh -c " + quoted(command);
}

// The exit status is dropped, so a command that fails without printing looks the same as one with
// nothing to say; use run() to tell them apart.
std::string Desktop::capture(const std::string& command) const {
    FILE* pipe = ::popen(shell_line(command).c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char chunk[4096];
    while (const auto got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    ::pclose(pipe);
    return out;
}

int Desktop::run(const std::string& command) const {
    const int status = std::system(shell_line(command).c_str());
    // -1 means that no exit status exists: the shell could not be started or did not exit
    // normally. Being nonzero, it counts as "not ready yet" in the polling loops.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

fs::path Desktop::alsa_config() const { return pulse_->dir() / "cfg/alsa/asoundrc"; }

}  // namespace murenta::e2e
