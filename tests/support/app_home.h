// A home of its own for the real program started by a test: a temporary
// folder laid out as a user's (.local/share, .config, .cache), and the
// environment that points the program at it and nowhere else.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace murenta::testing {

class AppHome {
public:
    const std::filesystem::path& path() const { return root_.path(); }
    // The program's data directory (settings, history, models, logs).
    std::filesystem::path data_dir() const;
    // HOME and the XDG data, config and cache homes, for ChildProcess.
    std::map<std::string, std::string> environment() const;
    // Writes `bytes` to `name` under the data directory, creating it.
    void write_data_file(const std::string& name, const std::string& bytes) const;

private:
    TempDir root_;
};

}  // namespace murenta::testing
