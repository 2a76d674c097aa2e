// Pasting a finished dictation into the window that had the focus when it
// started: the clipboard, the window brought back to the front, Ctrl+V.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/window_system.h"

namespace murenta {

// The pause between raising the target and typing Ctrl+V, so the target
// has the focus when the keys arrive.
inline constexpr std::chrono::milliseconds kPasteSettle{120};

// "0x1a2b": lower-case hexadecimal, no leading zeros ("0x0" for none).
std::string window_handle_text(WindowHandle window);

// A pool thread, never the main thread (it waits for the main thread to set
// the clipboard); no lock of the caller's held. One paste at a time: a second
// call waits for the first. Refuses an empty text ("texto vazio"), no target
// and the program's own windows ("janela alvo pertence ao próprio Murenta")
// without touching the clipboard; otherwise puts the text on the clipboard,
// raises the target (a target that is gone is logged and the paste goes to
// whatever has the focus), waits `settle` and types Ctrl+V. Blocks for about
// `settle`.
Result<void> inject_text(App& app, std::string_view text, WindowHandle target,
                         std::chrono::milliseconds settle = kPasteSettle);

}  // namespace murenta
