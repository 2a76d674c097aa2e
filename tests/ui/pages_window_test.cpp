// The real program on the test display, with a home of its own: the main
// window's page drawn by WebKitGTK against the real native side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_home.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/private_display.h"
#include "support/x_window.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::AppHome;
using testing::Capture;
using testing::ChildProcess;
using testing::PrivateDisplay;
using testing::XDisplay;

bool indigo(std::uint32_t rgb) { return testing::red(rgb) < 130 && testing::green(rgb) < 130 && testing::blue(rgb) > 210; }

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
    for (int i = 0; i < 300 * testing::patience() && stable < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        last = x.capture(window);
        stable = drawn(last) ? stable + 1 : 0;
    }
    return last;
}

class PagesWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(screen.ok() && display.ok()) << "no X server of the test's own"; }

    // Starts the program, captures its main window until `drawn` holds and
    // keeps the picture as `shot_name`.png.
    Capture main_window_when(bool (*drawn)(const Capture&), const std::string& shot_name) {
        auto environment = home.environment();
        environment["DISPLAY"] = screen.name();
        program = std::make_unique<ChildProcess>(std::vector<std::string>{MURENTA_BINARY}, environment);
        if (!program->wait_for_output("[murenta] tray criado", 60s)) {
            ADD_FAILURE() << "no tray: " << program->standard_error();
            return {};
        }
        const auto window = display.wait_for_window(program->pid(), "Murenta", 30s);
        if (window == 0) {
            ADD_FAILURE() << "no main window";
            return {};
        }
        const Capture shot = wait_for_page(display, window, drawn);
        if (shot.empty())
            ADD_FAILURE() << "the main window went away; the program "
                          << (program->running() ? "still runs" : "has ended") << ": "
                          << program->standard_error();
        else
            EXPECT_TRUE(shot.save_png(testing::shots_dir() / (shot_name + ".png")));
        return shot;
    }

    PrivateDisplay screen;
    XDisplay display{screen.name()};
    AppHome home;
    std::unique_ptr<ChildProcess> program;
};

TEST_F(PagesWindow, EmptyDataDirectoryShowsTheWizard) {
    const Capture shot = main_window_when(shows_welcome, "real-wizard");
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(shows_welcome(shot)) << "no welcome step drawn; see real-wizard.png";
    EXPECT_GT(shot.colours(0, 0, shot.width, shot.height), 50u) << "the window looks blank";
}

TEST_F(PagesWindow, SavedOnboardingShowsTheHomePage) {
    home.write_data_file("settings.json", R"({"onboardingDone": true})");
    const Capture shot = main_window_when(shows_sidebar, "real-home");
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(shows_sidebar(shot)) << "no main layout drawn; see real-home.png";
    // The home page's "Testar" button, right of the sidebar.
    EXPECT_GT(indigo_pixels(shot, 232, shot.width), 500u) << "no home page drawn beside the sidebar";
}

}  // namespace
}  // namespace murenta
