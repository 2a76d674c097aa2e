// The desktop seams on X11 through GDK's own connection: the global shortcut
// (XGrabKey on the root window, releases found with XQueryKeymap), the
// CLIPBOARD through GTK, and the window system (EWMH when a window manager
// is there, XTest for Ctrl+V).
//
// Create them on the main thread after GTK has been initialised on an X11
// display; with any other display each is the unavailable form of its seam.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/window_system.h"

namespace murenta {

// The key watcher opens a connection of its own to `watcher_display`, empty
// for GDK's display; a test names one that cannot be opened, and the release
// is then watched from the main loop through GDK's connection.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(const std::string& watcher_display = {});
std::unique_ptr<Clipboard> make_gtk_clipboard();
std::unique_ptr<WindowSystem> make_x11_window_system();

}  // namespace murenta
