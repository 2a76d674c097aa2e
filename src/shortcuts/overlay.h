// The overlay window: shown with a state near the bottom of its monitor,
// hidden, and hidden after a delay. Every show and hide sends
// "overlay-state" first.
//
// Any thread: the event goes out at once, the window work is posted to the
// main thread. Nothing here blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "platform/shell.h"

namespace murenta {

struct OverlayPosition {
    int x = 0;
    int y = 0;
    bool operator==(const OverlayPosition&) const = default;
};

// Pure. Centred on the monitor, its bottom edge 60 px above the monitor's;
// a size that could not be read counts as 320 x 150.
OverlayPosition overlay_position(const PhysicalRect& monitor, std::optional<PhysicalSize> overlay_size);

// Emits {visible:true,state}, then places and shows the overlay. Returns the
// show's generation, for a later hide_overlay_after.
std::uint64_t set_overlay_state(App& app, std::string_view state);

// set_overlay_state, then after `delay_ms` hides the overlay unless it has
// been shown again since. The show and the timer's generation are taken in
// one hold of the overlay lock, so a show from another thread in between
// (the next dictation's "listening") is never hidden by this timer.
void set_overlay_state_for(App& app, std::string_view state, std::uint64_t delay_ms);

// Emits {visible:false,state:"idle"}, then hides the overlay.
void hide_overlay(App& app);

// hide_overlay, only when the overlay shows `state` now; true when it hid.
// For stops that must end their own overlay and leave another's alone.
bool hide_overlay_if_showing(App& app, std::string_view state);

// Returns at once; after `delay_ms` hides the overlay, unless it has been
// shown again since the show that returned `shown` (a newer dictation keeps
// its overlay, also one shown before this call).
void hide_overlay_after(App& app, std::uint64_t delay_ms, std::uint64_t shown);

}  // namespace murenta
