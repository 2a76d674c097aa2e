// Reading the overlay's pixels off a screen grab: colours, and whether its
// card is drawn.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

#include "e2e/x11_probe.h"

namespace murenta::e2e {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline Rgb pixel(const Picture& picture, int x, int y) {
    const auto* p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
    return {p[0], p[1], p[2]};
}

inline int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

inline std::string text_of(Rgb c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The meter's bars and the card's status dot (emerald), unlike the test
// backdrop's amber and blue.
inline bool emerald(Rgb c) { return c.g > 140 && c.g > c.r + 60 && c.g > c.b + 15; }

// Whether the card is on screen: its status dot shows in every state and both themes.
inline bool card_drawn(const Picture& picture) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (emerald(pixel(picture, x, y))) return true;
    return false;
}

}  // namespace murenta::e2e
