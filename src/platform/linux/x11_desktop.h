// The desktop seams on X11 through GDK's own connection: the global shortcut
// (XGrabKey on the root window, releases found with XQueryKeymap), the
// CLIPBOARD through GTK, and the window system (EWMH when a window manager
// is there, XTest for Ctrl+V).
//
// Create them on the main thread after GTK has been initialised on an X11
// display; with any other display each is the unavailable form of its seam.
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/window_system.h"

namespace murenta {

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts();
std::unique_ptr<Clipboard> make_gtk_clipboard();
std::unique_ptr<WindowSystem> make_x11_window_system();

}  // namespace murenta
