// The global shortcut: the user's setting turned into a hotkey, its
// registration at start-up, and the handler of every press and release in
// push-to-talk or toggle mode.
#pragma once

#include "app/app.h"
#include "platform/global_shortcuts.h"
#include "settings/settings.h"

namespace murenta {

// Pure. Modifiers from the four flags; the main key from the exact names
// (case-sensitive), then the prefixes "Key" or "key" (fourth character B..Z,
// else A), "Digit" (sixth character 1..9, else 0) and "F" (a decimal 1..24
// with an optional "+", else F9); anything else is Space.
Hotkey shortcut_from_setting(const ShortcutSetting& setting);

// Main thread. Registers `setting` for the whole desktop with
// on_global_shortcut as its handler. A shortcut without a modifier is never
// registered (it would take a bare key from every other program): that fails
// with kShortcutWithoutModifier. Blocks for one round trip to the display.
inline constexpr const char* kShortcutWithoutModifier = "um atalho sem modificador não é registrado";
Result<void> register_shortcut(App& app, const ShortcutSetting& setting);

// Main thread, once, after the tray is built. Registers the saved shortcut
// with on_global_shortcut as its handler; when that fails (or the saved
// shortcut has no modifier, which would take a bare key from every other
// program) logs the warning, keeps it as the app's shortcut_warning and
// emits "shortcut-changed" with the label; a success clears that warning.
// Always succeeds.
Result<void> register_saved_shortcut(App& app);

// The handler given to the global-shortcut service with every registration.
// A press (main thread) emits "record-shortcut" and starts a dictation, or
// in toggle mode stops the running one; a release (the service's watching
// thread) stops it in push-to-talk mode. Holds no lock while it starts or
// stops.
void on_global_shortcut(App& app, ShortcutState state);

}  // namespace murenta
