// The global-shortcut service: a key combination that reaches the program
// whichever application has the focus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace murenta {

// A combination: modifiers and one main key, named by its W3C UI Events code
// value in canonical form ("Space", "KeyQ", "Digit7", "F12", "ArrowUp").
struct Hotkey {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool win = false;  // the logo key
    std::string code = "Space";

    bool has_modifier() const { return ctrl || alt || shift || win; }
    bool operator==(const Hotkey&) const = default;
};

enum class ShortcutState { pressed, released };

// Called once per physical press (on the main thread; the keyboard's
// auto-repeat never makes one) and once for its release (on the service's
// key-watching thread). Must not block for long.
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    // Main thread. Takes the combination for the whole desktop. The main key
    // is the physical key of its code whatever the keyboard layout (KeyQ is
    // the key right of Tab also under a Cyrillic one), and stays that key
    // when the layout or the keyboard changes. Fails with a sentence that
    // names the cause (another program holds it, an unknown key, a key this
    // keyboard lacks, no display). Registering a combination that is
    // registered already replaces its handler. Blocks for a few round trips
    // to the display.
    virtual Result<void> register_hotkey(const Hotkey& hotkey, ShortcutHandler handler) = 0;

    // Main thread. Gives the combination back; unknown combinations are
    // ignored. A press already reported still has its release reported, to
    // the handler that had the press.
    virtual void unregister_hotkey(const Hotkey& hotkey) = 0;

    // Main thread. Gives every registered combination back; a release still
    // being watched is reported no more.
    virtual void unregister_all() = 0;

    // While the main key of a combination is held after its press, the
    // service holds the keyboard: every key stroke, a simulated one too,
    // comes to the program instead of the focused window.
    // Any thread but the main one. Blocks until no such key is held, at most
    // `timeout`; whether the keyboard is free.
    virtual bool wait_until_keys_free(std::chrono::milliseconds) { return true; }
    // Any thread. The presses reported so far: a change tells that the
    // keyboard was held in between.
    virtual std::uint64_t presses_reported() const { return 0; }

    // Main thread; blocks for a round trip to the display. Whether a key of
    // a registered combination, its modifiers included, or the main key of
    // the press still being watched is down now: a key typed meanwhile would
    // go into the grab or come with the user's modifiers. The native key
    // codes in `typed` are the program's own simulated keys and do not count.
    virtual bool shortcut_keys_down(std::span<const std::uint32_t> /*typed*/) { return false; }
};

// For a program without a desktop: every registration fails.
class UnavailableGlobalShortcuts final : public GlobalShortcuts {
public:
    Result<void> register_hotkey(const Hotkey&, ShortcutHandler) override {
        return fail("atalhos globais indisponíveis sem servidor gráfico");
    }
    void unregister_hotkey(const Hotkey&) override {}
    void unregister_all() override {}
};

}  // namespace murenta
