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

// How long a paste waits for the user to let go of the dictation shortcut:
// while its main key is held, a Ctrl+V would come back to us. As long as the
// longest recording.
inline constexpr std::chrono::milliseconds kShortcutHeldWait{60'000};

// How long a paste keeps the clipboard for its text alone while the target
// has not fetched it; some targets never do (Ctrl+V is no paste there).
inline constexpr std::chrono::milliseconds kFetchWait{1000};

// How long a paste waits, after the pause, for the keys to reach the target:
// a window manager slow to hand it the focus, a short grab of another
// program's (a menu) that ends.
inline constexpr std::chrono::milliseconds kFocusWait{1000};

// How long a paste holds the next one back once another program (a clipboard
// manager) has taken the clipboard over: the target's read then goes to that
// program, unseen, and takes a few milliseconds.
inline constexpr std::chrono::milliseconds kTakenReadWait{300};

// The waits of one paste; tests shorten them.
struct PasteTiming {
    std::chrono::milliseconds settle = kPasteSettle;
    std::chrono::milliseconds shortcut_held = kShortcutHeldWait;
    std::chrono::milliseconds fetch = kFetchWait;
    std::chrono::milliseconds focus = kFocusWait;
};

// "0x1a2b": lower-case hexadecimal, no leading zeros ("0x0" for none).
std::string window_handle_text(WindowHandle window);

// A pool thread, never the main thread (it waits for the main thread to set
// the clipboard); no lock of the caller's held. One paste at a time: a second
// call waits until the first is over, that is until its target has fetched
// the text (or `timing.fetch` has passed), so it cannot replace the text
// before it is read. Refuses an empty text ("texto vazio"), no target and the
// program's own windows ("janela alvo pertence ao próprio Murenta") without
// touching the clipboard. Otherwise waits while a key of the dictation
// shortcut, modifiers included, is down (failing, clipboard untouched, after
// `timing.shortcut_held`), puts the text on the clipboard, raises the target,
// waits `timing.settle` and types Ctrl+V, but only once the keys reach the
// target: the focus inside its top-level window and no other program holding
// the keyboard (as password prompts do), waited for up to `timing.focus`. A
// target that no longer exists, or that the keys do not reach, gets no keys
// and fails the paste, the text left on the clipboard.
// No key of it goes out while a key of the shortcut is down, checked as each
// key goes, and a paste held back so waits again. A Ctrl+V that a new press
// overlapped before the target read the text is sent again after that press;
// when that keeps happening, the paste fails. A window that has read our
// texts before and does not read this one fails the paste; only reads that
// the target's own windows ask for count, and once another program (a
// clipboard manager) has taken the clipboard over, the reads cannot be seen
// and the paste counts as done. Blocks for about `timing.settle`, longer
// while the shortcut is held, the focus is elsewhere or the target is slow
// to read.
Result<void> inject_text(App& app, std::string_view text, WindowHandle target, PasteTiming timing = {});

}  // namespace murenta
