/*
 * Checks how the data folder is worked out from XDG_DATA_HOME, then HOME, then the passwd entry,
 * and how it is created with owner-only rights. The path tests change the real process environment
 * through a scoped guard, so each case sees the values it sets and the earlier ones return when
 * its scope ends. Folder creation runs inside a temporary directory and includes paths blocked by
 * a plain file.
 */
#include "settings/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/system_text.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may no longer hold once setenv or
        // unsetenv runs. An unset variable leaves old_ empty, which is distinct from one set to
        // "".
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheXdgRules) {
    const struct {
        const char* xdg_data_home;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/srv/data", "/home/ana", "/srv/data/com.murenta.app"},
        {nullptr, "/home/ana", "/home/ana/.local/share/com.murenta.app"},
        {"", "/home/ana", "/home/ana/.local/share/com.murenta.app"},
        {"relative/dir", "/home/ana", "/home/ana/.local/share/com.murenta.app"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        const auto dir = data_dir_from_environment();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir.value(), c.expected);
    }
}

TEST(DataDir, WithoutHomeFallsBackToThePasswdEntryAndCreatesNothing) {
    murenta::testing::TempDir temp;
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    const auto dir = data_dir_from_environment();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "com.murenta.app");
    EXPECT_EQ(dir->parent_path().filename(), "share");

    // Nested inside the guard above: locals are destroyed in reverse, so this one goes back to
    // unset before xdg restores the value from before the test.
    ScopedEnv xdg_temp("XDG_DATA_HOME", temp.path().c_str());
    EXPECT_EQ(data_dir_from_environment().value(), temp.path() / "com.murenta.app");
    EXPECT_FALSE(fs::exists(temp.path() / "com.murenta.app"));
}

TEST(CreatePrivateDir, MakesMissingParentsOwnerOnly) {
    murenta::testing::TempDir temp;
    const fs::path dir = temp.path() / "a" / "b" / "com.murenta.app";
    ASSERT_TRUE(create_private_dir(dir));
    for (const fs::path& p : {temp.path() / "a", temp.path() / "a" / "b", dir})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    EXPECT_TRUE(create_private_dir(dir));  // existing is fine

    // A plain file blocks creation in two ways: as a parent it gives ENOTDIR, as the target itself
    // EEXIST.
    std::ofstream(temp.path() / "file") << "x";
    auto made = create_private_dir(temp.path() / "file" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), testing::system_error_text(ENOTDIR));
    made = create_private_dir(temp.path() / "file");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), testing::system_error_text(EEXIST));
}

}  // namespace
}  // namespace murenta
