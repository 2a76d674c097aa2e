// A home of the benchmark's own: HOME and the XDG directories point into a
// fresh temporary folder for the process's whole run, removed at the end, so
// that a benchmark never writes into the user's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace murenta {

class ScratchHome {
public:
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murenta-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            std::filesystem::create_directories(path_ / name);
            ::setenv(name, (path_ / name).c_str(), 1);
        }
    }
    ~ScratchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    std::filesystem::path data_dir() const { return path_ / "com.murenta.app"; }

private:
    std::filesystem::path path_;
};

}  // namespace murenta
