// No microphone, on the real program: the desktop's sound server loses every
// source while the program runs (the system's default device, a bridge to
// that server, stays listed). A dictation and the home page's microphone test
// both say that there is no input device, in the program's words, not the
// audio library's.

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

constexpr const char* kNoInput = "nenhum dispositivo de entrada encontrado";

TEST_F(EndToEnd, WithoutACaptureSourceADictationAndTheMicrophoneTestSayThatThereIsNoInputDevice) {
    const UserHome home = make_home(desktop(), "no-microphone");
    write_onboarded_settings(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    const auto shown = [&](const std::string& script) { return page.evaluate(script).get<std::string>(); };
    // The home page lists the devices while the sources are there, and picks the default one.
    const std::string chosen_device =
        "document.querySelector('select[aria-label=\"Dispositivo de entrada\"]')?.value ?? ''";
    ASSERT_TRUE(wait_until([&] { return !shown(chosen_device).empty(); }, 30s)) << program.log();

    ASSERT_EQ(desktop().pulse().run("pactl unload-module module-sine-source && pactl unload-module module-null-sink"),
              0)
        << desktop().pulse().log();
    ASSERT_EQ(desktop().pulse().run("test -z \"$(pactl list short sources)\""), 0) << "a source is left";

    if (shortcut_registered(program)) {
        page.evaluate(kRecordEvents);
        keys("keydown ctrl+alt+space");
        EXPECT_TRUE(program.wait_for_log(std::string("[murenta] falha ao iniciar gravação: ") + kNoInput + "\n", 20s))
            << program.log();
        keys("keyup ctrl+alt+space");
        EXPECT_TRUE(wait_for_event(page, "overlay-state", 10s, [](const json& p) { return p["state"] == "error"; }));
        // The page keeps "Testar" disabled while the overlay shows.
        EXPECT_TRUE(wait_for_event(page, "overlay-state", 10s, [](const json& p) { return p["visible"] == false; }));
    } else {
        ADD_FAILURE() << "the global shortcut was not registered: " << program.log();
    }
    EXPECT_EQ(program.log().find("Sample format"), std::string::npos) << program.log();

    // The user tests the microphone that the page chose.
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    desktop().run("xdotool windowactivate --sync " + std::to_string(main_window->id) + " >/dev/null 2>&1");
    page.evaluate("([...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Testar')"
                  "?.click(), true)");
    const std::string alert = "document.querySelector('[role=alert]')?.textContent ?? ''";
    EXPECT_TRUE(wait_until([&] { return !shown(alert).empty(); }, 10s));
    EXPECT_EQ(shown(alert), kNoInput);
    std::this_thread::sleep_for(500ms);  // the page's next frames
    screenshot("no-microphone-home", main_window->x, main_window->y, main_window->width, main_window->height);
}

}  // namespace
}  // namespace murenta::e2e
