/*
 * Shows and hides the overlay and keeps a late timer from hiding a newer show. Each show raises a
 * generation counter and gives the number to its timer, which acts only while the counter still
 * holds it. State, event and posted window work are issued under one lock, so they keep the same
 * order for every thread.
 */
#include "shortcuts/overlay.h"

#include <chrono>
#include <mutex>
#include <string>

#include "commands/events.h"

namespace murenta {
namespace {

constexpr PhysicalSize kConfiguredOverlaySize{320, 150};
constexpr int kBottomMargin = 60;

// Main thread.
void place_and_show(Shell& shell) {
    ShellWindow* overlay = shell.window("overlay");
    if (!overlay) return;
    // With no monitor known the window is still shown, wherever it last stood.
    if (const auto monitor = overlay->current_monitor()) {
        auto size = overlay->outer_size();
        const auto position =
            overlay_position(*monitor, size ? std::optional<PhysicalSize>(*size) : std::nullopt);
        (void)overlay->set_outer_position(position.x, position.y);
    }
    (void)overlay->show();
}

// Main thread.
void hide_window(Shell& shell) {
    if (ShellWindow* overlay = shell.window("overlay")) (void)overlay->hide();
}

// The caller holds the overlay lock. The generation stays as it is, since only shows count.
void hide_locked(App& app) {
    app.overlay_state() = "idle";
    app.events().emit("overlay-state", overlay_state_json(false, "idle"));
    Shell& shell = app.shell();
    shell.post([&shell] { hide_window(shell); });
}

// Under the overlay lock. The generation of this show.
std::uint64_t show_locked(App& app, std::string_view state) {
    // fetch_add returns the old value, so a counter at 4 gives this show 5.
    const std::uint64_t shown = app.overlay_generation().fetch_add(1) + 1;
    app.overlay_state() = std::string(state);
    app.events().emit("overlay-state", overlay_state_json(true, state));
    Shell& shell = app.shell();
    shell.post([&shell] { place_and_show(shell); });
    return shown;
}

void schedule_hide(App& app, std::uint64_t delay_ms, std::uint64_t shown) {
    app.scheduler().after(std::chrono::milliseconds(delay_ms), [&app, shown] {
        std::lock_guard guard(app.overlay_lock());
        // Show 5 sets a timer and show 6 follows: the timer reads 6, differs from its own 5 and
        // leaves the overlay alone.
        if (app.overlay_generation().load() != shown) return;
        hide_locked(app);
    });
}

}  // namespace

OverlayPosition overlay_position(const PhysicalRect& monitor, std::optional<PhysicalSize> overlay_size) {
    const PhysicalSize size = overlay_size.value_or(kConfiguredOverlaySize);
    // A 1920 x 1080 monitor at 0,0 and a 320 x 150 overlay give x = 1600 / 2 = 800 and y = 1080 -
    // 150 - 60 = 870. Adding the monitor's origin keeps the result on a second screen.
    return OverlayPosition{monitor.x + (monitor.width - size.width) / 2,
                           monitor.y + monitor.height - size.height - kBottomMargin};
}

std::uint64_t set_overlay_state(App& app, std::string_view state) {
    std::lock_guard guard(app.overlay_lock());
    return show_locked(app, state);
}

void set_overlay_state_for(App& app, std::string_view state, std::uint64_t delay_ms) {
    std::lock_guard guard(app.overlay_lock());
    schedule_hide(app, delay_ms, show_locked(app, state));
}

void hide_overlay(App& app) {
    std::lock_guard guard(app.overlay_lock());
    hide_locked(app);
}

bool hide_overlay_if_showing(App& app, std::string_view state) {
    std::lock_guard guard(app.overlay_lock());
    if (app.overlay_state() != state) return false;
    hide_locked(app);
    return true;
}

void hide_overlay_after(App& app, std::uint64_t delay_ms, std::uint64_t shown) {
    schedule_hide(app, delay_ms, shown);
}

}  // namespace murenta
