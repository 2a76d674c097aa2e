/*
 * Turns the stored key name into a hotkey, registers it and routes its presses and releases to the
 * dictation functions. register_saved_shortcut goes through register_shortcut, which clears the
 * shared shortcut_warning on success; on failure the caller fills it. The record mode is read at
 * each event, so a changed mode works without registering again.
 */
#include "shortcuts/shortcuts.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "audio/recorder.h"
#include "commands/events.h"
#include "core/log.h"
#include "shortcuts/dictation.h"

namespace murenta {
namespace {

// Names that are used as the code unchanged.
constexpr std::array<std::string_view, 24> kExactNames{
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",     "Equal",    "Minus",     "Period",
    "Quote",     "Semicolon", "Slash",       "Backspace",    "Enter",     "Space",    "Tab",       "Delete",
    "End",       "Home",      "PageDown",    "PageUp",       "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
};

// "F" then an unsigned 32-bit decimal with an optional "+": 1..24, else 9.
unsigned function_key_number(std::string_view rest) {
    // One sign at most is removed, so "+5" gives 5 while "++5" meets the second sign in the loop
    // and gives 9.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return 9;
    std::uint64_t value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return 9;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value enters the next round at no more than 4294967295
        // and ten times that plus 9 fits in 64 bits. Leading zeros do no harm: "005" gives 5.
        if (value > UINT32_MAX) return 9;
    }
    return value >= 1 && value <= 24 ? static_cast<unsigned>(value) : 9;
}

std::string main_key_code(std::string_view key) {
    for (const auto name : kExactNames)
        if (key == name) return std::string(name);
    // "keyq" counts as the prefix too (and gives KeyA: its fourth
    // character is no capital).
    if (key.size() >= 3 && (key[0] == 'K' || key[0] == 'k') && key[1] == 'e' && key[2] == 'y') {
        // A bare "Key" has no fourth character and takes A. Characters after the fourth are
        // ignored, so "KeyQx" gives KeyQ, and "Key1" gives KeyA.
        const char c = key.size() > 3 ? key[3] : 'A';
        return std::string("Key") + (c >= 'B' && c <= 'Z' ? c : 'A');
    }
    if (key.starts_with("Digit")) {
        // "Digit7" has its 7 at index 5; "Digit" alone gives Digit0 and "Digit42" gives Digit4.
        const char c = key.size() > 5 ? key[5] : '0';
        return std::string("Digit") + (c >= '1' && c <= '9' ? c : '0');
    }
    // Case counts here: "F5" gives F5, but "f5" falls through to Space.
    if (key.starts_with("F")) return "F" + std::to_string(function_key_number(key.substr(1)));
    return "Space";
}

std::string copy_record_mode(App& app) { return app.state().get<Settings>()->lock()->record_mode; }

}  // namespace

Hotkey shortcut_from_setting(const ShortcutSetting& setting) {
    return Hotkey{.ctrl = setting.ctrl,
                  .alt = setting.alt,
                  .shift = setting.shift,
                  .win = setting.win,
                  .code = main_key_code(setting.key)};
}

Result<void> register_shortcut(App& app, const ShortcutSetting& setting) {
    const Hotkey hotkey = shortcut_from_setting(setting);
    // Refused before the service is asked, so no bare key is ever taken, even briefly.
    if (!hotkey.has_modifier()) return fail(kShortcutWithoutModifier);
    // The handler keeps a reference to the app, which must therefore outlive the registration.
    auto registered =
        app.global_shortcuts().register_hotkey(hotkey, [&app](ShortcutState state) { on_global_shortcut(app, state); });
    // A shortcut that works ends whatever warning the pages show.
    if (registered) app.shortcut_warning().reset();
    return registered;
}

Result<void> register_saved_shortcut(App& app) {
    const ShortcutSetting saved = app.state().get<Settings>()->lock()->shortcut;
    const std::string label = shortcut_label(saved);
    auto registered = register_shortcut(app, saved);
    if (registered) {
        log_line("atalho global registrado: " + label);
        return {};
    }
    // Told to the log and, since a program started from a menu has no one
    // reading its log, kept for the pages until a shortcut registers.
    if (!shortcut_from_setting(saved).has_modifier()) {
        // Nobody else holds it: say what happened instead.
        app.shortcut_warning() = "atalho global " + label +
                                 " não tem modificador e não foi registrado, para não tomar a tecla dos outros "
                                 "programas. O app abrirá sem o atalho — troque em Configurações.";
    } else {
        app.shortcut_warning() = "atalho global " + label + " já está em uso (" + registered.error() +
                                 "). O app abrirá sem o atalho — troque em Configurações.";
    }
    // Both branches above have just set the warning, so the dereference holds.
    log_line("ATENÇÃO: " + *app.shortcut_warning());
    app.events().emit("shortcut-changed", text_payload_json(label));
    return {};
}

void on_global_shortcut(App& app, ShortcutState state) {
    const bool toggle = copy_record_mode(app) == "toggle";
    if (state == ShortcutState::released) {
        // In toggle mode the press alone both starts and stops.
        if (toggle) return;
        log_line("atalho solto: finalizando gravação");
        // Does nothing when the recording has already ended, for instance by the silence watcher.
        stop_and_transcribe(app);
        return;
    }
    // Sent for every press in either mode, also for the one that stops a recording.
    app.events().emit("record-shortcut", "null");
    if (!toggle) {
        log_line("atalho pressionado: iniciando gravação");
        begin_recording(app);
        return;
    }
    // The lock is gone before the branch, as starting and stopping take it themselves.
    const bool running = app.state().get<Recorder>()->lock()->is_recording();
    if (running) {
        log_line("toggle: finalizando gravação");
        stop_and_transcribe(app);
    } else {
        log_line("toggle: iniciando gravação");
        begin_recording(app);
    }
}

}  // namespace murenta
