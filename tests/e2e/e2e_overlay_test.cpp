// The overlay as the user sees it during a dictation, on a desktop that
// composites (xcompmgr) and on one that does not (plain openbox): each state
// is drawn alone, with nothing of the state before it, and the area around
// the card is the desktop behind it or, without compositing, one colour.

#include "e2e/end_to_end.h"
#include "e2e/overlay_pixels.h"

namespace murenta::e2e {
namespace {

int luminance(Rgb c) { return (2 * c.r + 7 * c.g + c.b) / 10; }

// The overlay window is 320 by 150; its card ends 24 px above the bottom and
// is 126 px high while listening, 54 px in the other states.
constexpr int kWidth = 320, kHeight = 150, kCardBottom = 126;
constexpr int kListeningCardTop = 0, kSmallCardTop = 72;

struct Shot {
    std::string state;
    Picture picture;  // the window's area
    fs::path path;
};

class OverlayEndToEnd : public EndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    bool composited() const { return GetParam(); }
    void SetUp() override { desktop_ = std::make_unique<Desktop>(DesktopOptions{.compositor = composited()}); }

    std::string name(const std::string& state) const {
        return std::string("overlay-") + (composited() ? "composited-" : "plain-") + state;
    }

    // The window's area, and a picture with some desktop around it to look at.
    Shot shoot(const XWindow& window, const std::string& state) {
        std::this_thread::sleep_for(350ms);  // the page's next frames, and the meter's glide
        screenshot(name(state), window.x - 40, window.y - 40, kWidth + 80, kHeight + 80);
        return {state, grab_screen(window.x, window.y, kWidth, kHeight), output_dir() / (name(state) + ".png")};
    }
};

// What the user must see around and inside the card; the failures, empty when clean.
std::vector<std::string> faults_of(const Shot& shot, const Picture& behind, bool composited,
                                   std::optional<Rgb>& surround) {
    std::vector<std::string> faults;
    const bool listening = shot.state == "listening";
    const int card_top = listening ? kListeningCardTop : kSmallCardTop;
    const auto fault = [&](const std::string& what) { faults.push_back(shot.state + ": " + what); };

    // Above the small card: the desktop when composited, one colour when not.
    // There the listening card and its meter were drawn a moment before.
    std::size_t unlike = 0, emerald_above = 0;
    std::optional<std::pair<int, int>> first;
    const Rgb corner = pixel(shot.picture, 1, card_top + 1);  // outside the rounded corner
    if (!composited && !surround) surround = corner;
    for (int y = 0; y < card_top - 2; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgb seen = pixel(shot.picture, x, y);
            // Within 4 of the one colour: the shadow's faint edge reaches up here.
            const bool clean =
                composited ? distance(seen, pixel(behind, x, y)) <= 10 : distance(seen, *surround) <= 4;
            emerald_above += emerald(seen);
            if (!clean && !unlike++) first = {x, y};
        }
    if (unlike)
        fault(std::to_string(unlike) + " pixels above the card are not " +
              (composited ? "the desktop" : "the one colour around the card") + ", the first at " +
              std::to_string(first->first) + "," + std::to_string(first->second) + ": " +
              text_of(pixel(shot.picture, first->first, first->second)));
    if (emerald_above) fault(std::to_string(emerald_above) + " pixels of the meter's colour above the card");

    // The rounded corners let through what is around the card.
    for (const int x : {1, kWidth - 2}) {
        const Rgb seen = pixel(shot.picture, x, card_top + 1);
        if (composited ? distance(seen, pixel(behind, x, card_top + 1)) > 24 : seen != *surround)
            fault("the corner at " + std::to_string(x) + " is " + text_of(seen) + ", not " +
                  (composited ? text_of(pixel(behind, x, card_top + 1)) : text_of(*surround)));
    }

    // Inside the card, in rows between its items: where the screen composites
    // the card is 90 % opaque and the stripes behind it show faintly, unless
    // something dark was drawn between them (an old frame under the new one);
    // where it does not, the card has the colour that surrounds it.
    const std::vector<int> plain_rows =
        listening ? std::vector<int>{6, 42, 117} : std::vector<int>{card_top + 6, card_top + 48};
    for (const int y : plain_rows) {
        long amber = 0, blue = 0, amber_count = 0, blue_count = 0;
        for (int x = 4; x < kWidth - 4; ++x) {
            const bool amber_behind = pixel(behind, x, y).r > 150;
            (amber_behind ? amber : blue) += pixel(shot.picture, x, y).r;
            ++(amber_behind ? amber_count : blue_count);
        }
        const long through = amber / amber_count - blue / blue_count;
        if (composited && through < 8)
            fault("the desktop does not show through the card in row " + std::to_string(y) + " (red " +
                  std::to_string(through) + " brighter over amber than over blue): something opaque is behind it");
        if (!composited && surround && distance(pixel(shot.picture, 20, y), *surround) > 6)
            fault("the card in row " + std::to_string(y) + " is " + text_of(pixel(shot.picture, 20, y)) +
                  ", unlike the colour around it " + text_of(*surround));
    }

    if (composited) {
        // Below the card only its soft shadow darkens the desktop.
        std::size_t black = 0;
        for (int y = kCardBottom + 2; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                black += luminance(pixel(shot.picture, x, y)) * 10 < luminance(pixel(behind, x, y)) * 4;
        if (black) fault(std::to_string(black) + " pixels under the card are darker than its shadow");
    }

    // The meter only while listening; the status dot in every state.
    std::size_t emerald_meter = 0, emerald_status = 0, emerald_stray = 0;
    for (int y = card_top; y < kCardBottom; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (!emerald(pixel(shot.picture, x, y))) continue;
            const bool status_row = y >= card_top + 10 && y < card_top + 46;
            const bool meter_row = listening && y >= card_top + 46 && y < card_top + 84;
            ++(meter_row ? emerald_meter : status_row ? emerald_status : emerald_stray);
        }
    if (emerald_stray) fault(std::to_string(emerald_stray) + " pixels of the meter's colour where no meter is");
    if (listening && emerald_meter < 150)
        fault("the meter shows only " + std::to_string(emerald_meter) + " pixels of its bars");
    if (emerald_status == 0) fault("no status dot");
    return faults;
}

TEST_P(OverlayEndToEnd, EachStateIsDrawnAloneWithACleanAreaAroundTheCard) {
    // An OpenAI-compatible service on loopback that takes its time, so that
    // "Transcrevendo..." stays on screen to be seen.
    testing::HttplibServer service;
    service.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& reply) {
        std::this_thread::sleep_for(2500ms);
        reply.set_content(R"({"text":"Texto da nuvem."})", "application/json");
    });
    service.start();

    const UserHome home = make_home(desktop(), "overlay");
    install_model(home);
    Program program(desktop(), home, {}, {{"LANG", "pt_BR.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}});
    auto& page = program.page("main");
    ASSERT_TRUE(shortcut_registered(program)) << program.log();
    ASSERT_EQ(compositing_manager_running(), composited());
    use_cloud(page, "lenta", "sk-e2e-overlay-0123456789", service.base("http") + "/v1");
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();

    // The overlay shows at the bottom centre of the screen, over the stripes.
    const int left = (1920 - kWidth) / 2, top = 1080 - kHeight - 60;
    Backdrop backdrop(left - 60, top - 60, kWidth + 120, kHeight + 120);
    PasteTarget target(desktop());
    Picture behind;
    (void)wait_until([&] {
        behind = grab_screen(left, top, kWidth, kHeight);
        return pixel(behind, 0, 0) == Rgb{0xe8, 0xa3, 0x17};
    }, 10s);
    ASSERT_EQ(pixel(behind, 0, 0), (Rgb{0xe8, 0xa3, 0x17})) << "the backdrop is not on screen";

    const auto state_is = [](const char* state) { return [state](const json& p) { return p["state"] == state; }; };
    std::vector<Shot> shots;
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, state_is("listening"))) << program.log();
    desktop().run("paplay --device=murenta_sink '" + wav.string() + "' &");
    const auto played = Clock::now();
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
    const auto mapped = Clock::now();
    ASSERT_TRUE(wait_until([&] { return card_drawn(grab_screen(left, top, kWidth, kHeight)); }, 10s))
        << "the overlay stayed empty";
    figure(std::string("overlay mapped to its card on screen, ") + (composited() ? "composited" : "not composited") +
           ", first dictation: " + std::to_string(static_cast<int>(ms_between(mapped, Clock::now()))) + " ms");
    const auto window = window_titled(program.pid(), "Murenta Overlay");
    ASSERT_TRUE(window);
    ASSERT_EQ(window->x, left);
    ASSERT_EQ(window->y, top);
    std::this_thread::sleep_until(played + 900ms);  // into the speech, so that the meter moves
    shots.push_back(shoot(*window, "listening"));
    std::this_thread::sleep_until(played + std::chrono::milliseconds(static_cast<int>(spoken * 1000) + 200));

    keys("keyup ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, state_is("transcribing"))) << program.log();
    shots.push_back(shoot(*window, "transcribing"));

    ASSERT_TRUE(wait_for_event(page, "overlay-state", 15s, state_is("done"))) << program.log();
    shots.push_back(shoot(*window, "done"));
    const auto paste = target.wait_for_paste(1, 5s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "Texto da nuvem.");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta Overlay"); }, 3s));

    // A start that fails: the microphone test holds the recorder.
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    value_of(page, "start_mic_test");
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, state_is("error"))) << program.log();
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
    const auto mapped_again = Clock::now();
    ASSERT_TRUE(wait_until([&] { return card_drawn(grab_screen(left, top, kWidth, kHeight)); }, 10s))
        << "the overlay stayed empty";
    figure(std::string("overlay mapped to its card on screen, ") + (composited() ? "composited" : "not composited") +
           ", shown again: " + std::to_string(static_cast<int>(ms_between(mapped_again, Clock::now()))) + " ms");
    shots.push_back(shoot(*window, "error"));
    keys("keyup ctrl+alt+space");
    page.invoke("stop_mic_test", json::object());

    screenshot(name("desktop"));  // the whole screen, the main window included
    // Nothing of the start's unseen warm-up is left in the overlay's page.
    EXPECT_EQ(program.page("overlay").evaluate("[...document.body.children].map((e) => e.id)"), json::array({"root"}));
    figure(std::string("memory of the process tree after a dictation, ") +
           (composited() ? "composited" : "not composited") + " (PSS): " +
           std::to_string(tree_pss_kib(program.pid()) / 1024) + " MiB");
    std::optional<Rgb> surround;
    for (const auto& shot : shots)
        for (const auto& fault : faults_of(shot, behind, composited(), surround))
            ADD_FAILURE() << fault << " (see " << shot.path << ")";
    if (surround) std::printf("around the card: %s\n", text_of(*surround).c_str());
}

// Compositing that stops or starts under the running program: the overlay
// follows the screen, whichever way the program started.
TEST_P(OverlayEndToEnd, CompositingThatComesAndGoesKeepsTheAreaAroundTheCardClean) {
    const UserHome home = make_home(desktop(), "overlay-switch");
    Program program(desktop(), home);
    auto& page = program.page("main");
    ASSERT_TRUE(shortcut_registered(program)) << program.log();
    page.evaluate(kRecordEvents);
    const int left = (1920 - kWidth) / 2, top = 1080 - kHeight - 60;
    Backdrop backdrop(left - 60, top - 60, kWidth + 120, kHeight + 120);
    PasteTarget target(desktop());
    const auto [wav, spoken] = speech();

    struct Phase {
        std::string name;
        bool compositor;      // running during the phase
        bool see_through;     // what the overlay must then look like
    };
    const std::vector<Phase> phases =
        composited() ? std::vector<Phase>{{"stopped", false, false}, {"restarted", true, true}}
                     : std::vector<Phase>{{"started", true, true}, {"stopped", false, false}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        if (phase.compositor)
            desktop().start_compositor();
        else
            desktop().stop_compositor();
        std::this_thread::sleep_for(800ms);  // the program and the compositor settle
        const Picture behind = grab_screen(left, top, kWidth, kHeight);

        // Listening while speech plays: the state lasts as long as the key is held.
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            << program.log();
        desktop().run("paplay --device=murenta_sink '" + wav.string() + "' &");
        ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
        const auto window = window_titled(program.pid(), "Murenta Overlay");
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_until([&] { return card_drawn(grab_screen(left, top, kWidth, kHeight)); }, 10s))
            << "the overlay stayed empty";
        std::this_thread::sleep_for(900ms);  // into the speech, so that the meter moves
        const std::string picture = name("switch-" + phase.name + "-listening");
        screenshot(picture, window->x - 40, window->y - 40, kWidth + 80, kHeight + 80);
        const Shot shot{"listening", grab_screen(window->x, window->y, kWidth, kHeight),
                        output_dir() / (picture + ".png")};
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(spoken * 1000)));
        keys("keyup ctrl+alt+space");

        std::optional<Rgb> surround;
        for (const auto& fault : faults_of(shot, behind, phase.see_through, surround))
            ADD_FAILURE() << fault << " (see " << shot.path << ")";
        ASSERT_TRUE(wait_for_event(page, "overlay-state", 15s, [](const json& p) { return p["visible"] == false; }));
        ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta Overlay"); }, 3s));
    }
    EXPECT_TRUE(program.process().running());
}

INSTANTIATE_TEST_SUITE_P(Desktops, OverlayEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithCompositor" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace murenta::e2e
