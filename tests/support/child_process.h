// A program run by a test: its output captured, its end awaited, and killed
// with its process group if the test ends first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace murenta::testing {

// The full path of `name` found on PATH; throws std::runtime_error naming it
// when it is not installed.
std::string find_program(const std::string& name);

// The live children of `parent` whose name (comm) begins with `name_prefix`,
// read from /proc: one that ends meanwhile is left out.
std::vector<pid_t> child_processes_named(pid_t parent, const std::string& name_prefix);

class ChildProcess {
public:
    // Starts `argv[0]` with the current environment plus `environment`.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string standard_output() const;
    std::string standard_error() const;

    // True once standard output holds `text`; false after `timeout` (the
    // timeouts here are hang guards, stretched by the tests' patience).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

    // The exit code once the process ends by itself (-signal when killed by
    // one); nothing after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();

    void terminate();  // SIGTERM to the group, then SIGKILL after 2 s

private:
    struct Output;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::shared_ptr<Output> output_;
};

}  // namespace murenta::testing
