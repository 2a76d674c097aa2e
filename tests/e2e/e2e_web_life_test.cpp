// The pages' own life under the running program: the web process that
// serves both windows dies, and the screen's compositing comes and goes.

#include <csignal>

#include "e2e/end_to_end.h"
#include "e2e/overlay_pixels.h"

namespace murenta::e2e {
namespace {

// How many pixels of two pictures of one size differ by more than a little.
std::size_t pixels_changed(const Picture& a, const Picture& b) {
    std::size_t changed = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) changed += distance(pixel(a, x, y), pixel(b, x, y)) > 24;
    return changed;
}

// The program's WebKit web processes (its children): a killed one may be
// gone between two reads.
std::vector<pid_t> web_processes(pid_t program) {
    return testing::child_processes_named(program, "WebKitWebProces");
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
    const auto state_is = [](const char* state) { return [state](const json& p) { return p["state"] == state; }; };
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, state_is("listening"))) << program.log();
    desktop().run("paplay --device=murenta_sink '" + wav.string() + "' &");
    const auto played = Clock::now();
    ASSERT_TRUE(wait_until([&] { return card_drawn(overlay_area()); }, 10s))
        << "the overlay stayed empty after the kill";
    figure("overlay shown after a killed web process, to its card on screen: " +
           ms_text(ms_between(played, Clock::now())));
    screenshot("web-process-overlay-listening", kOverlayLeft - 40, kOverlayTop - 40, kOverlayWidth + 80,
               kOverlayHeight + 80);
    std::this_thread::sleep_until(played + std::chrono::milliseconds(static_cast<int>(spoken * 1000) + 200));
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

// How the overlay's window looks around its card: at its top corners (outside
// the listening card's rounding, above the other states' card) and in the
// rows under it, where its shadow falls.
struct Surround {
    // Red over the backdrop's amber stripes less red over its blue ones, in
    // the rows under the card: high where the desktop shows through, none
    // where the window is opaque.
    long stripes_through = 0;
    Rgb left, right;  // the top corners, outside the card's rounding
    Rgb card;         // inside the card, between its items
};

Surround surround_of(const Picture& shot, const Picture& behind) {
    // Inside the card whichever state it shows (the listening card is the
    // window's height, the others' start lower), left of its items.
    Surround surround{0, pixel(shot, 1, 1), pixel(shot, kOverlayWidth - 2, 1), pixel(shot, 20, 120)};
    long amber = 0, blue = 0, amber_count = 0, blue_count = 0;
    for (int y = kOverlayHeight - 20; y < kOverlayHeight; ++y)
        for (int x = 0; x < kOverlayWidth; ++x) {
            const bool amber_behind = pixel(behind, x, y).r > 150;
            (amber_behind ? amber : blue) += pixel(shot, x, y).r;
            ++(amber_behind ? amber_count : blue_count);
        }
    surround.stripes_through = amber / amber_count - blue / blue_count;
    return surround;
}

class CompositingUnderTheProgram : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

// A desktop whose compositor starts after the program (its autostart order,
// or compositing switched on later), stops and starts again: the overlay
// follows the screen each time, in either theme, without a restart; where
// the screen does not composite, one panel the colour of its card.
TEST_P(CompositingUnderTheProgram, TheOverlayIsSeeThroughWhileTheScreenComposites) {
    const std::string theme = GetParam();
    const UserHome home = make_home(desktop(), "compositing-" + theme);
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << json{{"onboardingDone", true}, {"theme", theme}}.dump();
    Program program(desktop(), home);
    ASSERT_TRUE(shortcut_registered(program)) << program.log();
    // The overlay's page has its theme before the first showing.
    ASSERT_TRUE(wait_until([&] {
        return program.page("overlay")
                   .evaluate("document.documentElement.classList.contains('theme-invert')")
                   .get<bool>() == (theme == "light");
    }, 10s));
    // The inspector serves one page at a time: a second connection ends the first.
    program.forget_pages();
    auto& page = program.page("main");
    page.evaluate(kRecordEvents);
    Backdrop backdrop(kOverlayLeft - 60, kOverlayTop - 60, kOverlayWidth + 120, kOverlayHeight + 120);
    const Picture behind = overlay_area();
    ASSERT_EQ(pixel(behind, 0, 0).r, 0xe8) << "the backdrop is not on screen";

    struct Phase {
        const char* name;
        bool compositor;
    };
    for (const Phase phase : {Phase{"none-yet", false}, Phase{"started", true}, Phase{"stopped", false},
                              Phase{"started-again", true}}) {
        SCOPED_TRACE(phase.name);
        if (phase.compositor)
            desktop().start_compositor();
        else
            desktop().stop_compositor();
        ASSERT_EQ(compositing_manager_running(), phase.compositor);
        const auto switched = Clock::now();

        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            << program.log();
        ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
        // The card drawn, and around it the desktop or one colour, as the
        // screen now composites or not: the program follows the screen's
        // change and the page draws anew.
        const auto looks_right = [&](const Picture& shot) {
            if (!card_drawn(shot)) return false;
            const Surround surround = surround_of(shot, behind);
            return phase.compositor ? surround.stripes_through >= 40 &&
                                          distance(surround.left, pixel(behind, 1, 1)) <= 24 &&
                                          distance(surround.right, pixel(behind, kOverlayWidth - 2, 1)) <= 24
                                    : std::abs(surround.stripes_through) <= 4 &&
                                          distance(surround.left, surround.right) <= 4 &&
                                          distance(surround.left, surround.card) <= 8;
        };
        Picture shot, context;
        const bool right = wait_until([&] {
            shot = overlay_area();
            context = grab_screen(kOverlayLeft - 40, kOverlayTop - 40, kOverlayWidth + 80, kOverlayHeight + 80);
            return looks_right(shot);
        }, 10s);
        keys("keyup ctrl+alt+space");
        figure("overlay " + theme + ", compositor " + phase.name + ", to its card drawn as the screen is: " +
               ms_text(ms_between(switched, Clock::now())));
        const std::string picture = "compositing-" + theme + "-" + phase.name + ".png";
        save_png(context, output_dir() / picture);
        const Surround surround = surround_of(shot, behind);
        EXPECT_TRUE(right) << (card_drawn(shot) ? "" : "no card; ")
                           << (phase.compositor ? "not see-through" : "not opaque") << " around the card: stripes "
                           << surround.stripes_through << ", corners " << text_of(surround.left) << " and "
                           << text_of(surround.right) << ", card " << text_of(surround.card) << " (see " << picture
                           << ")";
        if (!phase.compositor)
            std::printf("around the card, %s theme, not composited: %s\n", theme.c_str(),
                        text_of(surround.left).c_str());
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 15s, [](const json& p) { return p["visible"] == false; }));
        ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta Overlay"); }, 3s));
    }
    EXPECT_TRUE(program.process().running());
}

INSTANTIATE_TEST_SUITE_P(Themes, CompositingUnderTheProgram, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace murenta::e2e
