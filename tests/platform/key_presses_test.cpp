// A key press as the grabbing connection sees it: a physical press, or the
// server's auto-repeat of a key still held.
#include <gtest/gtest.h>

#include "platform/linux/key_presses.h"

namespace murenta {
namespace {

constexpr unsigned kSpace = 65;
constexpr unsigned kQ = 24;

// With the same key, a press is a repeat if the key is marked as down, whatever the release time
// says, or if that release has the press's own time: 2000 and 2000 is a repeat, 2000 and 2030 a
// new press. A different key is a press in each row.
TEST(KeyPresses, ARepeatIsAPressOfAKeyStillDownOrOneThatComesWithItsRelease) {
    struct Case {
        const char* what;
        HeldKey held;
        unsigned keycode;
        unsigned long time;
        KeyPressKind kind;
    };
    const Case cases[] = {
        {"nothing pressed yet", {}, kSpace, 1000, KeyPressKind::press},
        {"held, repeated with presses alone", {kSpace, true, std::nullopt}, kSpace, 1500, KeyPressKind::repeat},
        {"held, the repeat read after the watcher saw the key up", {kSpace, true, 900}, kSpace, 4000,
         KeyPressKind::repeat},
        {"classic repeat: release and press at one time", {kSpace, false, 2000}, kSpace, 2000, KeyPressKind::repeat},
        {"let go, then pressed again", {kSpace, false, 2000}, kSpace, 2030, KeyPressKind::press},
        {"pressed in the millisecond that another key was let go", {kQ, false, 2000}, kSpace, 2000,
         KeyPressKind::press},
        {"another key while one is held", {kQ, true, std::nullopt}, kSpace, 1500, KeyPressKind::press},
    };
    // The row's description is printed on failure, since the compared kinds alone would not tell
    // which case broke.
    for (const auto& test : cases) EXPECT_EQ(classify_key_press(test.held, test.keycode, test.time), test.kind) << test.what;
}

}  // namespace
}  // namespace murenta
