// The pages' own life under the running program: the web process that
// serves both windows dies, and the screen's compositing comes and goes.

#include <csignal>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb pixel(const Picture& picture, int x, int y) {
    const auto* p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
    return {p[0], p[1], p[2]};
}
int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }
std::string text_of(Rgb c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The overlay card's status dot (emerald), in every state and both themes.
bool emerald(Rgb c) { return c.g > 140 && c.g > c.r + 60 && c.g > c.b + 15; }
bool card_drawn(const Picture& picture) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (emerald(pixel(picture, x, y))) return true;
    return false;
}

// How many pixels of two pictures of one size differ by more than a little.
std::size_t pixels_changed(const Picture& a, const Picture& b) {
    std::size_t changed = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) changed += distance(pixel(a, x, y), pixel(b, x, y)) > 24;
    return changed;
}

std::vector<pid_t> web_processes(pid_t program) {
    std::vector<pid_t> found;
    for (const auto& process : tree_memory(program))
        if (process.name.starts_with("WebKitWebProces")) found.push_back(process.pid);
    return found;
}

constexpr int kOverlayWidth = 320, kOverlayHeight = 150;
constexpr int kOverlayLeft = (1920 - kOverlayWidth) / 2, kOverlayTop = 1080 - kOverlayHeight - 60;

Picture overlay_area() { return grab_screen(kOverlayLeft, kOverlayTop, kOverlayWidth, kOverlayHeight); }

// A web process that dies (memory pressure, a graphics driver) takes both
// pages with it; the program loads them again in a new one, and a dictation
// then shows on the overlay and lands in the main window's page.
TEST_F(EndToEnd, AKilledWebProcessLeavesBothWindowsDrawnAgain) {
    const UserHome home = make_home(desktop(), "web-process");
    write_onboarded_settings(home);
    install_model(home);
    Program program(desktop(), home);
    ASSERT_TRUE(shortcut_registered(program)) << program.log();
    program.page("main").evaluate("document.fonts.ready.then(() => true)");
    program.page("overlay");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 20s));
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    const auto main_area = [&] {
        return grab_screen(main_window->x, main_window->y, main_window->width, main_window->height);
    };
    // The home page drawn and still: two looks 300 ms apart agree.
    Picture drawn = main_area();
    ASSERT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(300ms);
        Picture now = main_area();
        const bool still = colour_count(now) > 8 && pixels_changed(now, drawn) == 0;
        drawn = std::move(now);
        return still;
    }, 20s)) << "the main window's page did not settle";
    save_png(drawn, output_dir() / "web-process-before.png");

    const auto processes = web_processes(program.pid());
    ASSERT_EQ(processes.size(), 1u) << "both windows are served by one web process";
    ASSERT_EQ(::kill(processes[0], SIGKILL), 0);
    const long long killed_wall = wall_ms();

    // A new web process, and the page drawn in it as it was before (its
    // figures may have moved a little): the old frame may stay on screen
    // until the new one replaces it, so the picture counts only once the
    // page has loaded again.
    const auto reloaded = [&] {
        const auto now = web_processes(program.pid());
        return !now.empty() && now[0] != processes[0] &&
               count_of(program.log(), "; carregando a página de novo") == 2;
    };
    const std::size_t allowed = drawn.rgb.size() / 3 / 100;
    Picture after;
    const bool redrawn = wait_until([&] {
        if (!reloaded()) return false;
        after = main_area();
        return pixels_changed(after, drawn) <= allowed;
    }, 30s);
    after = main_area();
    save_png(after, output_dir() / "web-process-main-after-kill.png");
    ASSERT_TRUE(redrawn) << "the main window's page was not drawn again in a new web process: "
                         << pixels_changed(after, drawn)
                         << " pixels unlike before the kill (see web-process-main-after-kill.png)\n"
                         << program.log();
    EXPECT_TRUE(program.process().running());

    // The new pages listen and answer as at start.
    // The inspector may still list the dead pages for a moment.
    const auto connected = [&](const std::string& label) {
        return wait_until([&] {
            try {
                program.forget_pages();
                return program.page(label, 5s).evaluate("window.__MURENTA__.label") == label;
            } catch (const std::exception&) {
                return false;
            }
        }, 20s);
    };
    ASSERT_TRUE(connected("overlay"));
    ASSERT_TRUE(connected("main"));
    auto& page = program.page("main");
    // The new page's first paint, on the page's own clock.
    const double first_paint = page.evaluate(R"JS(new Promise((resolve) => {
      const seen = () => performance.getEntriesByName('first-contentful-paint')[0];
      const answer = () => resolve(performance.timeOrigin + (seen() ? seen().startTime : performance.now()));
      if (seen()) answer(); else requestAnimationFrame(() => requestAnimationFrame(answer));
    }))JS").get<double>();
    figure("a killed web process to the main window's new page first painted: " +
           ms_text(first_paint - static_cast<double>(killed_wall)));
    page.evaluate(kRecordEvents);
    PasteTarget target(desktop());
    const auto [wav, spoken] = speech();
    (void)spoken;
    const auto state_is = [](const char* state) { return [state](const json& p) { return p["state"] == state; }; };
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, state_is("listening"))) << program.log();
    ASSERT_TRUE(wait_until([&] { return card_drawn(overlay_area()); }, 10s))
        << "the overlay stayed empty after the kill";
    screenshot("web-process-overlay-listening", kOverlayLeft - 40, kOverlayTop - 40, kOverlayWidth + 80,
               kOverlayHeight + 80);
    play(wav);
    keys("keyup ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 15s, state_is("done"))) << program.log();
    EXPECT_TRUE(card_drawn(overlay_area()));
    screenshot("web-process-overlay-done", kOverlayLeft - 40, kOverlayTop - 40, kOverlayWidth + 80,
               kOverlayHeight + 80);
    const auto paste = target.wait_for_paste(1, 10s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, kPlainText);
    ASSERT_TRUE(wait_for_event(page, "transcription-result", 5s));
    // The home page shows the dictation, as it does at start.
    EXPECT_TRUE(wait_until([&] {
        return page.evaluate("document.body.innerText").get<std::string>().find(kPlainText) != std::string::npos;
    }, 5s));
    screenshot("web-process-desktop-after-dictation");
}

}  // namespace
}  // namespace murenta::e2e
