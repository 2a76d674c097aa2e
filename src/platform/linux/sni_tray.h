// The tray on the freedesktop StatusNotifierItem protocol (the notification
// area of KDE, GNOME with its tray extension, XFCE, LXQt and others), with
// its menu served over com.canonical.dbusmenu.
#pragma once

#include <memory>

#include "platform/tray.h"

namespace murenta {

// Main thread. The host connects to the session bus when it first builds a
// tray; build() fails with GIO's text when no session bus can be reached.
// Each tray owns the bus name org.kde.StatusNotifierItem-<pid>-<n> (n counts
// from 1 per host) and registers with org.kde.StatusNotifierWatcher whenever
// a watcher is, or later comes, on the bus. A left click on the desktop's
// icon (Activate) reports a left click down and up; the desktop opens the
// menu on a right click by itself.
std::unique_ptr<TrayHost> make_sni_tray_host();

}  // namespace murenta
