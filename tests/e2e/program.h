// The program as the user starts it: the binary from the build, on the
// suite's desktop, with a home of its own, watched from outside only (its
// standard output, its files, its windows, and its pages through WebKit's
// inspector).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/desktop.h"
#include "e2e/web_inspector.h"
#include "support/child_process.h"

namespace murenta::e2e {

// A user's home under `parent`: HOME and the XDG folders, with ALSA pointed
// at the desktop's sound server.
struct UserHome {
    std::filesystem::path home;
    std::map<std::string, std::string> environment() const;
    std::filesystem::path data_dir() const { return home / ".local/share/com.murenta.app"; }
};
UserHome make_home(const Desktop& desktop, const std::string& name);

// A free TCP port on 127.0.0.1 (free when asked).
int free_port();

// The paths the suite's build compiles in (program, helpers, output folder).
struct BuiltFiles {
    std::string program;
    std::string paste_target;
    std::string model_tool;
    std::string source_dir;
    std::string output_dir;
};
const BuiltFiles& built_files();

class Program {
public:
    // Starts `argv` (the built program when empty) for `home` on `desktop`.
    Program(Desktop& desktop, const UserHome& home, std::vector<std::string> argv = {},
            std::map<std::string, std::string> extra_environment = {});
    ~Program();

    pid_t pid() const { return process_->pid(); }
    testing::ChildProcess& process() { return *process_; }
    std::string log() const { return process_->standard_output(); }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
        return process_->wait_for_output(text, timeout);
    }
    // The page of a window ("main", "overlay"); connects on first use.
    PageInspector& page(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Drops the connections to the pages: the next page() connects to the
    // page loaded since (as after its web process died).
    void forget_pages() { pages_.clear(); }
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }

private:
    int inspector_port_;
    std::chrono::steady_clock::time_point started_at_;
    std::unique_ptr<testing::ChildProcess> process_;
    std::map<std::string, std::unique_ptr<PageInspector>> pages_;
};

// One process of a tree and its proportional set size.
struct ProcessMemory {
    pid_t pid = 0;
    std::string name;  // its comm
    long long pss_kib = 0;
    // Its own pages (private clean and dirty): unlike PSS, not moved by what
    // other programs on the machine share with it.
    long long private_kib = 0;
};
// The process and its descendants, the root first.
std::vector<ProcessMemory> tree_memory(pid_t root);

// The process and its descendants: the sum of their proportional set sizes,
// in KiB.
long long tree_pss_kib(pid_t root);

}  // namespace murenta::e2e
