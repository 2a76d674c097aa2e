/*
 * Sets up a home folder, starts the program in it with WebKit's inspector on a free loopback port,
 * and measures the memory of a process tree. The home's variables are laid over the desktop's
 * before the child process starts; page() later connects to the port chosen at construction and
 * keeps one connection per label. The memory functions stand apart from this: they take a root pid
 * and read /proc afresh on each call.
 */
#include "e2e/program.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace murenta::e2e {
namespace fs = std::filesystem;

// The XDG folders are named besides HOME because an XDG variable inherited from the desktop's
// environment would win over the default under HOME.
std::map<std::string, std::string> UserHome::environment() const {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

UserHome make_home(const Desktop& desktop, const std::string& name) {
    UserHome user{desktop.root() / "homes" / name};
    fs::create_directories(user.home / ".config/alsa");
    // A name used again keeps its folder and files; only the ALSA configuration is written anew.
    fs::copy_file(desktop.alsa_config(), user.home / ".config/alsa/asoundrc", fs::copy_options::overwrite_existing);
    return user;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which lets the kernel choose; getsockname() then tells
    // which port it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

const BuiltFiles& built_files() {
    // The values fill the fields by position, so their order must follow the declaration of
    // BuiltFiles.
    static const BuiltFiles files{MURENTA_E2E_PROGRAM, MURENTA_E2E_PASTE_TARGET, MURENTA_E2E_MODEL_TOOL,
                                  MURENTA_E2E_SOURCE_DIR, MURENTA_E2E_OUTPUT};
    return files;
}

Program::Program(Desktop& desktop, const UserHome& home, std::vector<std::string> argv,
                 std::map<std::string, std::string> extra_environment)
    : inspector_port_(free_port()) {
    if (argv.empty()) argv.push_back(built_files().program);
    // Later layers replace earlier ones: desktop, home, inspector, then the caller's extras.
    auto env = desktop.environment();
    for (const auto& [key, value] : home.environment()) env[key] = value;
    // WebKit's own switch: it serves the inspector of every page of the
    // process on this loopback port.
    env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    for (const auto& [key, value] : extra_environment) env[key] = value;
    // Taken before the launch, so times measured from it include the start of the process.
    started_at_ = std::chrono::steady_clock::now();
    process_ = std::make_unique<testing::ChildProcess>(std::move(argv), std::move(env));
}

Program::~Program() {
    // The inspector connections close while the process is still there to see it.
    pages_.clear();
    if (process_->running()) process_->terminate();
}

PageInspector& Program::page(const std::string& label, std::chrono::milliseconds timeout) {
    // If connecting throws, the slot stays empty and the next call tries again. Once it is filled,
    // `timeout` plays no part.
    auto& slot = pages_[label];
    if (!slot) slot = std::make_unique<PageInspector>(inspector_port_, label, timeout);
    return *slot;
}

std::vector<ProcessMemory> tree_memory(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    // Processes come and go while /proc is read: a gone one reads as empty.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself hold spaces and parentheses, so the fields are
        // counted from the last one: "42 (a) b) S 7" leaves "S 7", hence parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<ProcessMemory> found;
    std::vector<pid_t> todo{root};
    // The table is gathered while pids come and go; the set keeps a process from being counted
    // twice and the walk from going round in a circle.
    std::set<pid_t> seen;
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second) continue;
        ProcessMemory process;
        process.pid = pid;
        std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
        std::getline(comm, process.name);
        std::ifstream rollup(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
        std::string line;
        // The colon keeps out longer names such as Pss_Anon. stoll() skips the blanks and stops
        // before "kB". A process whose file cannot be read stays in the list with zeros.
        while (std::getline(rollup, line))
            if (line.rfind("Pss:", 0) == 0) process.pss_kib += std::stoll(line.substr(4));
            else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                process.private_kib += std::stoll(line.substr(line.find(':') + 1));
        found.push_back(std::move(process));
        for (pid_t child : children[pid]) todo.push_back(child);
    }
    return found;
}

// PSS divides a shared page among the processes that map it, so the sum does not count that page
// once per process.
long long tree_pss_kib(pid_t root) {
    long long total = 0;
    for (const auto& process : tree_memory(root)) total += process.pss_kib;
    return total;
}

}  // namespace murenta::e2e
