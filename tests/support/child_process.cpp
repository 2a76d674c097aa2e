/*
 * Runs a program in its own process group and collects its output on a reader thread. The
 * constructor joins the environments, forks, and starts the reader, which appends to a shared
 * Output under its lock and wakes wait_for_output. running() reaps the child and keeps its exit
 * code; wait_for_exit polls it, and terminate builds on that. The destructor ends the group before
 * it joins the reader, because the reader stops only when both pipes are closed.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/patience.h"

extern char** environ;

namespace murenta::testing {

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

// Held by both the object and the reader thread. The lock guards out and err, and changed is
// signalled after each addition.
struct ChildProcess::Output {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::string out;
    std::string err;
    std::thread reader;
};

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment)
    : output_(std::make_shared<Output>()) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec shuts the child's original pipe ends at execve; the copies dup2 makes on 1 and
    // 2 do not inherit the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Keyed by name, so a variable given by the caller replaces the inherited one instead of
    // appearing twice.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> env_texts;
    for (auto& [key, value] : merged) env_texts.push_back(key + "=" + value);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Child and parent both set the group, so it exists whichever of them runs first.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // execve wants null-terminated arrays of pointers; the strings stay owned by argv and
        // env_texts. It does not search PATH, so argv[0] must be a path, such as find_program
        // returns.
        std::vector<char*> args, envs;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_texts) envs.push_back(e.data());
        envs.push_back(nullptr);
        ::execve(args[0], args.data(), envs.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends by now; if it kept them, the pipes would never reach
    // end of file and this thread would not finish.
    output_->reader = std::thread([output = output_, out_fd = out_pipe[0], err_fd = err_pipe[0]] {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open_count = 2;
        char buffer[4096];
        while (open_count > 0) {
            if (::poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                // A hang-up is read as well, since data may still wait in the pipe; the read that
                // returns 0 then closes it.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // poll skips negative descriptors, so the other pipe can go on alone.
                    fds[i].fd = -1;
                    --open_count;
                    continue;
                }
                std::lock_guard guard(output->lock);
                (i == 0 ? output->out : output->err).append(buffer, static_cast<std::size_t>(n));
                output->changed.notify_all();
            }
        }
    });
}

ChildProcess::~ChildProcess() {
    if (running()) terminate();
    // WebKit's helper processes may keep the pipes open a moment longer.
    ::kill(-pid_, SIGKILL);
    // Returns once no process holds the write end of either pipe.
    if (output_->reader.joinable()) output_->reader.join();
}

std::string ChildProcess::standard_output() const {
    std::lock_guard guard(output_->lock);
    return output_->out;
}

std::string ChildProcess::standard_error() const {
    std::lock_guard guard(output_->lock);
    return output_->err;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(output_->lock);
    // Searches everything captured so far, so text that came before the call, or split over two
    // reads, is found. The end of the process does not cut the wait short.
    return output_->changed.wait_for(guard, patient(timeout), [&] { return output_->out.find(text) != std::string::npos; });
}

bool ChildProcess::running() {
    // A child can be reaped only once, so the result is kept and waitpid is not called again.
    if (exit_code_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives -9.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    // Tests the process before the deadline, so one that has already ended gives its code even
    // with a timeout of zero.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

void ChildProcess::terminate() {
    ::kill(-pid_, SIGTERM);
    // Tests whether there is a code at all, so an exit code of 0 counts as ended.
    if (!wait_for_exit(std::chrono::seconds(2))) {
        ::kill(-pid_, SIGKILL);
        wait_for_exit(std::chrono::seconds(5));
    }
}

std::vector<pid_t> child_processes_named(pid_t parent, const std::string& name_prefix) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        // Only the numeric entries of /proc are processes.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        if (!std::getline(file, stat)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces, so read from its end.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        // Skips the ")" and the blank: "12 (a b) S 7" leaves "S 7", state S and parent 7.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t its_parent = 0;
        rest >> state >> its_parent;
        // State Z is a process that has ended but is not yet reaped. Linux keeps 15 characters of
        // the name, so a longer prefix finds nothing.
        if (its_parent == parent && state != 'Z' && stat.substr(open + 1, close - open - 1).starts_with(name_prefix))
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace murenta::testing
