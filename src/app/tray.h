// The program's tray icon: what it shows and what its clicks and menu do.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/tray.h"

namespace murenta {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Murenta";

// What the tray's menu and clicks lead to, supplied by the application. Each
// is called on the main thread, from the main loop, one event at a time.
struct TrayActions {
    std::function<void()> toggle_recording_now;  // start a dictation, or stop what is recording
    std::function<void()> show_main_window;      // show, restore and focus "main"
    std::function<void(int exit_code)> exit_program;  // the shell's orderly exit
};

// The three menu entries, in order: `show` "Abrir Murenta", `toggle_rec`
// "🎙️ Iniciar gravação", `quit` "⏻ Sair". The labels never change.
std::vector<TrayMenuEntry> tray_menu_entries();

// Main thread, once at start-up. Builds the tray icon (id "main-tray",
// tooltip "Murenta", the embedded 32 x 32 icon, the entries above, no menu
// on a left click) with the two handlers below bound to `actions`, then logs
// "[murenta] tray criado". On failure returns the tray host's text and logs
// nothing. The host keeps the icon; the caller keeps no handle to it.
Result<void> build_tray(TrayHost& host, std::span<const unsigned char> icon_png, TrayActions actions);

// Main thread. `toggle_rec` toggles the recording, `show` shows the main
// window, `quit` ends the program with exit code 0; the id is compared whole
// and case-sensitively, and any other id does nothing.
void on_tray_menu_event(const TrayActions& actions, const TrayMenuEvent& event);

// Main thread. Only a click of the left button going up shows the main
// window; presses, other buttons, double clicks and pointer movement do
// nothing (the desktop opens the menu on a right click itself).
void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event);

}  // namespace murenta
