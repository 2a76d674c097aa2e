// Windows of other applications: which one has the focus, bringing one back
// to the front, and the Ctrl+V that pastes into it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/result.h"

namespace murenta {

// A native top-level window id (an X11 XID here); 0 is none.
using WindowHandle = std::uint64_t;

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Any thread; blocks for a round trip to the display. The window that has
    // the keyboard focus now, as its top-level window; 0 when none.
    virtual WindowHandle foreground_window() = 0;

    // Any thread. The top-level window that holds `window` (itself when it is
    // one); 0 when it does not exist.
    virtual WindowHandle top_level_of(WindowHandle window) = 0;

    // Steps that systems with a foreground lock need before a background
    // program may raise a window; they do nothing where there is no such
    // lock. Any thread.
    virtual std::uint32_t foreground_lock_timeout() { return 0; }
    virtual void set_foreground_lock_timeout(std::uint32_t) {}
    virtual bool attach_input_to(WindowHandle) { return false; }
    virtual void detach_input_from(WindowHandle) {}

    // Any thread. Raises `window` and gives it the keyboard focus. Fails when
    // the window no longer exists or cannot be activated; the focus is then
    // left where it is.
    virtual Result<void> activate(WindowHandle window) = 0;

    // Asked on the main thread just before each key of a paste goes down,
    // with the native key codes that the paste itself holds down at that
    // moment (they are not the user's); whether that key may go out now.
    // Other clients may be held off while it runs: it reaches the display
    // only through the main thread's own connection.
    using KeysFree = std::function<bool(std::span<const std::uint32_t> typed)>;

    // How far a paste got: the whole Ctrl+V; nothing that reached a window
    // because `keys_free` said no before a key (Control, when it was already
    // down, is let go again); nothing because `target` no longer exists;
    // nothing because the keys would reach another window: the keyboard
    // focus is outside `target`'s top-level window, or another client holds
    // the keyboard (as a password prompt does), whatever has the focus.
    enum class PasteSent { whole, held_back, target_gone, focus_elsewhere, keyboard_taken };

    // Any thread; blocks for a round trip to the display. Types Ctrl+V into
    // the focused window, "v" being the key that gives it on the current
    // layout, asking `keys_free` before each key, only when the keys reach
    // `target` (the window the paste is for), checked with the keys, so that
    // no window can come between: not when it is gone, does not hold the
    // focus or another client holds the keyboard. The modifiers the user holds are let go
    // for the keys and pressed again after them, so the keyboard is as the
    // user holds it once the paste is over. Fails with the keyboard layer's
    // sentence; Control is never left down.
    virtual Result<PasteSent> send_paste(WindowHandle target, const KeysFree& keys_free) = 0;

    // Any thread; blocks for a round trip to the display. Whether a read of
    // the clipboard that `reader` asked for (the window a request names) is
    // `target`'s: inside its top-level window, or made by the same client,
    // as the hidden windows are through which applications fetch the
    // clipboard. False for 0 and for a window of another program.
    virtual bool reader_is(WindowHandle reader, WindowHandle target) = 0;
};

class UnavailableWindowSystem final : public WindowSystem {
public:
    WindowHandle foreground_window() override { return 0; }
    WindowHandle top_level_of(WindowHandle) override { return 0; }
    Result<void> activate(WindowHandle) override { return fail("sistema de janelas indisponível"); }
    Result<PasteSent> send_paste(WindowHandle, const KeysFree&) override {
        return fail("falha ao inicializar teclado virtual: sem servidor gráfico");
    }
    bool reader_is(WindowHandle, WindowHandle) override { return false; }
};

}  // namespace murenta
