// The real program on the test display, with a home of its own: the main
// window's page drawn by WebKitGTK against the real native side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "ui/x_window.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Capture;
using testing::ChildProcess;
using testing::TempDir;
using testing::XDisplay;

struct Home {
    TempDir root;
    fs::path data_dir() const { return root.path() / "data" / "com.murenta.app"; }
    std::map<std::string, std::string> environment() const {
        return {{"HOME", root.path().string()},
                {"XDG_DATA_HOME", (root.path() / "data").string()},
                {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                {"XDG_CACHE_HOME", (root.path() / "cache").string()}};
    }
};

bool indigo(std::uint32_t rgb) {
    const int r = static_cast<int>(rgb >> 16 & 0xff), g = static_cast<int>(rgb >> 8 & 0xff),
              b = static_cast<int>(rgb & 0xff);
    return r < 130 && g < 130 && b > 210;
}

std::size_t indigo_pixels(const Capture& c, int x0, int x1) {
    std::size_t n = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = x0; x < x1; ++x) n += indigo(c.at(x, y));
    return n;
}

// The brand square of the sidebar sits at (20..52, 24..56) of the main layout.
bool shows_sidebar(const Capture& c) { return c.width > 60 && indigo(c.at(36, 40)); }

// The welcome step's 64 px mark stands in the middle of the window, with no sidebar.
bool shows_welcome(const Capture& c) {
    return c.width > 200 && !shows_sidebar(c) && indigo_pixels(c, c.width / 2 - 40, c.width / 2 + 40) > 3000;
}

// Captures the main window until `drawn` holds for two captures in a row.
Capture wait_for_page(XDisplay& x, unsigned long window, bool (*drawn)(const Capture&)) {
    Capture last;
    int stable = 0;
    for (int i = 0; i < 300 && stable < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        last = x.capture(window);
        stable = drawn(last) ? stable + 1 : 0;
    }
    return last;
}

class PagesWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no display";
    }
    XDisplay display;
    Home home;
};

TEST_F(PagesWindow, EmptyDataDirectoryShowsTheWizard) {
    ChildProcess program({MURENTA_BINARY}, home.environment());
    ASSERT_TRUE(program.wait_for_output("[murenta] tray criado", 20s)) << program.standard_error();
    const auto window = display.wait_for_window(program.pid(), "Murenta", 10s);
    ASSERT_NE(window, 0u);
    const Capture shot = wait_for_page(display, window, shows_welcome);
    EXPECT_TRUE(shot.save_png(testing::shots_dir() / "real-wizard.png"));
    EXPECT_TRUE(shows_welcome(shot)) << "no welcome step drawn; see real-wizard.png";
    EXPECT_GT(shot.colours(0, 0, shot.width, shot.height), 50u) << "the window looks blank";
    program.terminate();
}

TEST_F(PagesWindow, SavedOnboardingShowsTheHomePage) {
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";
    ChildProcess program({MURENTA_BINARY}, home.environment());
    ASSERT_TRUE(program.wait_for_output("[murenta] tray criado", 20s)) << program.standard_error();
    const auto window = display.wait_for_window(program.pid(), "Murenta", 10s);
    ASSERT_NE(window, 0u);
    const Capture shot = wait_for_page(display, window, shows_sidebar);
    EXPECT_TRUE(shot.save_png(testing::shots_dir() / "real-home.png"));
    EXPECT_TRUE(shows_sidebar(shot)) << "no main layout drawn; see real-home.png";
    // The home page's "Testar" button, right of the sidebar.
    EXPECT_GT(indigo_pixels(shot, 232, shot.width), 500u) << "no home page drawn beside the sidebar";
    program.terminate();
}

}  // namespace
}  // namespace murenta
