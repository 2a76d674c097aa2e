/*
 * Keeps one mkdtemp directory per object, from constructor to destructor.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace murenta::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murenta-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the folder's own write or search bits, which would stop
    // remove_all for an ordinary user; subfolders keep their modes.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace murenta::testing
