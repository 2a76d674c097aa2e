/*
 * Gives a started program a temporary home, where data_dir must stay below the XDG_DATA_HOME that
 * environment sets, or files from write_data_file would not be where the program looks.
 */
#include "support/app_home.h"

#include <fstream>
#include <stdexcept>

namespace murenta::testing {

namespace fs = std::filesystem;

fs::path AppHome::data_dir() const { return path() / ".local" / "share" / "com.murenta.app"; }

std::map<std::string, std::string> AppHome::environment() const {
    return {{"HOME", path().string()},
            {"XDG_DATA_HOME", (path() / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (path() / ".config").string()},
            {"XDG_CACHE_HOME", (path() / ".cache").string()},
            // The session's accessibility bus is no part of this program.
            {"NO_AT_BRIDGE", "1"}};
}

void AppHome::write_data_file(const std::string& name, const std::string& bytes) const {
    const fs::path file = data_dir() / name;
    // Makes the parent of the file, so a name with a folder in it works too.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace murenta::testing
