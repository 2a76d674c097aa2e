// Telling a physical key press from the server's auto-repeat, by what the
// grabbing connection has received of that key, in the server's order.
#pragma once

#include <optional>

namespace murenta {

// The main key of the last press reported, as the event stream shows it.
struct HeldKey {
    unsigned keycode = 0;
    bool down = false;                     // its press seen, its release not yet
    std::optional<unsigned long> release;  // server time of its latest release
};

enum class KeyPressKind { press, repeat };

// A key press event of `keycode` at server time `time`. With detectable
// auto-repeat the server repeats a held key with presses alone, so a press
// of a key that is still down is a repeat, however late it is handled; with
// the classic auto-repeat each repeat is a release and a press with one
// time.
inline KeyPressKind classify_key_press(const HeldKey& held, unsigned keycode, unsigned long time) {
    if (keycode != held.keycode) return KeyPressKind::press;
    if (held.down || held.release == time) return KeyPressKind::repeat;
    return KeyPressKind::press;
}

}  // namespace murenta
