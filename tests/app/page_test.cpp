// The real program's main window on the test display: the embedded page
// leaves its loading screen for the main layout once the program has
// answered its commands. The window's pixels are read back from the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/app_home.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/private_display.h"
#include "support/x_window.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AppHome;
using testing::Capture;
using testing::ChildProcess;
using testing::PrivateDisplay;
using testing::XDisplay;
using testing::blue;
using testing::green;
using testing::red;

// The sidebar's brand square: indigo-500 (#625fff) behind a white icon.
bool shows_brand_square(const Capture& image) {
    if (image.width < 60 || image.height < 60) return false;
    const auto c = image.at(24, 28);
    return blue(c) > 220 && red(c) > 70 && red(c) < 130 && green(c) > 70 && green(c) < 130;
}

struct Layout {
    Capture image;
    bool drawn = false;
    long long window_to_layout_ms = 0;
    std::string output;
    std::string frontend_errors;  // the interface log's lines, empty when none
};

// Starts the program with `settings_json` and waits until `drawn(image)` holds
// for its main window, or a minute passes (a hang guard: a loaded machine
// takes many seconds to start WebKit).
Layout run_until(const std::string& settings_json, bool (*drawn)(const Capture&), const std::string& shot_name) {
    Layout result;
    AppHome home;
    home.write_data_file("settings.json", settings_json);

    PrivateDisplay screen;
    XDisplay display(screen.name());
    if (!screen.ok() || !display.ok()) {
        result.output = "no X server of the test's own";
        return result;
    }
    auto environment = home.environment();
    environment["DISPLAY"] = screen.name();
    ChildProcess program({MURENTA_BINARY}, environment);
    const auto deadline = Clock::now() + testing::patient(60s);
    const auto main = display.wait_for_window(program.pid(), "Murenta", 60s);
    const auto window_seen = Clock::now();
    while (main && !result.drawn && Clock::now() < deadline) {
        result.image = display.capture(main);
        result.drawn = !result.image.empty() && drawn(result.image);
        if (!result.drawn) std::this_thread::sleep_for(10ms);
    }
    result.window_to_layout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - window_seen).count();
    result.image.save_png(testing::shots_dir() / (shot_name + ".png"));
    // Let the rest of the start-up's loads run before the log is read.
    if (result.drawn) std::this_thread::sleep_for(1s);
    result.output = program.standard_output() + program.standard_error();
    program.terminate();
    std::ifstream log(home.data_dir() / "logs" / "frontend-errors.txt");
    result.frontend_errors.assign(std::istreambuf_iterator<char>(log), {});
    return result;
}

bool light_layout(const Capture& image) {
    if (image.width < 600 || image.height < 300) return false;
    const auto ground = image.at(500, 300);
    const auto brand = image.at(24, 28);
    return red(ground) > 230 && green(ground) > 230 && blue(ground) > 230 && blue(brand) > red(brand) + 40 &&
           blue(brand) > green(brand) + 40;
}

TEST(Page, MainWindowLeavesTheLoadingScreenForTheMainLayout) {
    // The brand square exists only in the main layout, which the page draws
    // once get_settings has answered: the reply has reached the page.
    const Layout layout = run_until(R"({"onboardingDone": true})", shows_brand_square, "real-main-layout");
    ASSERT_TRUE(layout.drawn) << layout.output;
    EXPECT_GT(layout.image.colours(0, 0, layout.image.width, layout.image.height), 8u);
    EXPECT_NE(layout.output.find("[murenta] get_settings chamado"), std::string::npos);
    // The page ran in the real web view without an uncaught error or rejection.
    EXPECT_EQ(layout.frontend_errors, "");
    std::printf("[figure] main window seen to main layout drawn: %lld ms\n", layout.window_to_layout_ms);
}

TEST(Page, LightThemeInvertsThePageInTheWebView) {
    const Layout layout =
        run_until(R"({"onboardingDone": true, "theme": "light"})", light_layout, "real-main-layout-light");
    EXPECT_TRUE(layout.drawn) << layout.output;
}

}  // namespace
}  // namespace murenta
