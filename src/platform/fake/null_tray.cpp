/*
 * Keeps the spec of each successful build and sends simulated events to the handlers of the latest
 * one. A requested failure hits one build and stores nothing, so events still reach the spec built
 * before it.
 */
#include "platform/tray.h"

#include <utility>

namespace murenta {

Result<void> NullTrayHost::build(TraySpec spec) {
    if (fail_next_) {
        fail_next_ = false;
        return fail(std::exchange(pending_failure_, {}));
    }
    built_.push_back(std::move(spec));
    return {};
}

void NullTrayHost::fail_next_build(std::string error_text) {
    pending_failure_ = std::move(error_text);
    // The flag decides, not the text, so an empty text also fails the build.
    fail_next_ = true;
}

void NullTrayHost::choose_menu_entry(const std::string& id) const {
    if (built_.empty() || !built_.back().on_menu_event) return;
    built_.back().on_menu_event(TrayMenuEvent{id});
}

void NullTrayHost::send_icon_event(const TrayIconEvent& event) const {
    if (built_.empty() || !built_.back().on_icon_event) return;
    built_.back().on_icon_event(event);
}

}  // namespace murenta
