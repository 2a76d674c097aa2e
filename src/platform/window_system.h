// Windows of other applications: which one has the focus, bringing one back
// to the front, and the Ctrl+V that pastes into it.
#pragma once

#include <cstdint>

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

    // Any thread. Releases every modifier the user still holds, then types
    // Ctrl+V into the focused window, "v" being the key that gives it on the
    // current layout. Fails with the keyboard layer's sentence; Control is
    // never left down.
    virtual Result<void> send_paste() = 0;
};

class UnavailableWindowSystem final : public WindowSystem {
public:
    WindowHandle foreground_window() override { return 0; }
    WindowHandle top_level_of(WindowHandle) override { return 0; }
    Result<void> activate(WindowHandle) override { return fail("sistema de janelas indisponível"); }
    Result<void> send_paste() override { return fail("falha ao inicializar teclado virtual: sem servidor gráfico"); }
};

}  // namespace murenta
