// The tray seam: one icon in the desktop's notification area, with a tooltip
// and a fixed menu, reporting what the user does with it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace murenta {

// One entry of the tray menu: always enabled, no accelerator, no check mark,
// icon or submenu. `id` comes back in TrayMenuEvent; `label` is UTF-8 text.
struct TrayMenuEntry {
    std::string id;
    std::string label;
};

// The user chose a menu entry.
struct TrayMenuEvent {
    std::string id;  // the chosen entry's id, unchanged
};

enum class TrayIconEventKind { click, double_click, pointer_enter, pointer_move, pointer_leave };
enum class TrayMouseButton { left, right, middle };
enum class TrayButtonState { down, up };

// Something happened over the icon. `button` and `state` mean something only
// for click and double_click.
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::click;
    TrayMouseButton button = TrayMouseButton::left;
    TrayButtonState state = TrayButtonState::up;
};

// What to build. The handlers are called on the main thread, from the GLib
// main loop, one event at a time; they may block only as briefly as any other
// main-loop work, and must not destroy the TrayHost from inside the call.
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<unsigned char> icon_png;  // a PNG file's bytes; decoded by build()
    std::vector<TrayMenuEntry> menu;      // shown in this order, no separators
    // Whether a left click opens the menu too. Desktops that decide this
    // themselves (the freedesktop tray) may ignore it.
    bool menu_on_left_click = false;
    std::function<void(const TrayMenuEvent&)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// Owns the tray icons it built; they stay in the notification area until the
// host is destroyed. Main thread only, for every member and the destructor.
class TrayHost {
public:
    virtual ~TrayHost() = default;

    // Main thread, inside or before the GLib main loop. Decodes the icon,
    // creates the menu and the icon and puts it in the notification area.
    // Does not block on the desktop: where no notification area is running
    // yet, the icon waits for one and this still succeeds. On failure nothing
    // is left behind and the error is the lower layer's text, unchanged.
    virtual Result<void> build(TraySpec spec) = 0;
};

// A host with no desktop behind it, for tests of code that builds a tray:
// keeps what it was asked to build and lets the test play the user.
class NullTrayHost final : public TrayHost {
public:
    Result<void> build(TraySpec spec) override;

    // The next build() fails with this text and keeps nothing.
    void fail_next_build(std::string error_text);

    // What was built, in order.
    const std::vector<TraySpec>& built() const { return built_; }

    // Main thread. Calls the handler of the tray built last, as the desktop
    // would; does nothing when nothing was built or the handler is empty.
    void choose_menu_entry(const std::string& id) const;
    void send_icon_event(const TrayIconEvent& event) const;

private:
    std::vector<TraySpec> built_;
    std::string pending_failure_;
    bool fail_next_ = false;
};

}  // namespace murenta
