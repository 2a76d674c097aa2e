// The real program on an empty home: what a clean start writes, and what it
// prints on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/app_home.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/x_window.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::ChildProcess;

// Where a start may write under the home: our data directory, the key store,
// and what the desktop's own libraries keep.
const char* const kAllowed[] = {
    ".local/share/com.murenta.app",  // settings, history, models, logs
    ".local/share/keyrings",         // the key store (gnome-keyring)
    ".cache/dconf",                  // GSettings through dconf
    ".config/pulse",                 // the PulseAudio client's cookie and runtime link
    ".cache/fontconfig",             // fontconfig's cache, when the system's is stale
    ".cache/mesa_shader_cache",      // Mesa's shader cache
};

bool allowed(const fs::path& relative) {
    const std::string path = relative.generic_string();
    for (const std::string root : kAllowed) {
        if (path == root || path.starts_with(root + "/")) return true;
        if (root.starts_with(path + "/")) return true;  // a parent of an allowed folder
    }
    return false;
}

// Both windows asked for the settings: their pages and WebKit are up.
bool wait_for_both_pages(const ChildProcess& program) {
    const std::string asked = "[murenta] get_settings chamado\n";
    return testing::eventually([&] {
        const std::string out = program.standard_output();
        const auto first = out.find(asked);
        return first != std::string::npos && out.find(asked, first + 1) != std::string::npos;
    }, 20s, 50ms);
}

TEST(CleanStart, WritesOnlyTheDataDirectoryAndPrintsNothingOnStandardError) {
    AppHome home;
    ChildProcess program({MURENTA_BINARY}, home.environment());
    ASSERT_TRUE(program.wait_for_output("[murenta] tray criado", 60s)) << program.standard_error();
    ASSERT_TRUE(wait_for_both_pages(program)) << program.standard_output();
    // The audio layer comes up two seconds after the start and probes the
    // sound system for a while (longer on a slower machine).
    std::this_thread::sleep_for(testing::patient(5s));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.standard_error(), "");

    std::vector<std::string> unexpected;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        const fs::path relative = fs::relative(entry.path(), home.path());
        if (!allowed(relative)) unexpected.push_back(relative.generic_string());
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "murenta.db"));
    program.terminate();
}

TEST(CleanStart, AFatalStartUpMessageEndsTheProgramWithCode101) {
    AppHome home;
    home.write_data_file("murenta.db", std::string(4096, 'x'));
    ChildProcess program({MURENTA_BINARY}, home.environment());
    // It ends once the user has closed the window that tells why.
    testing::XDisplay display;
    ASSERT_TRUE(display.ok());
    const auto notice = display.wait_for_window(program.pid(), "Murenta: erro ao iniciar", 60s);
    ASSERT_NE(notice, 0u) << program.standard_error();
    display.request_close(notice);
    const auto code = program.wait_for_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 101);
    EXPECT_EQ(program.standard_error(),
              "Failed to setup app: error encountered during setup hook: file is not a database\n");
}

}  // namespace
}  // namespace murenta
