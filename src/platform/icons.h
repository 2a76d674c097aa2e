// The application's icons, compiled into the program from icons/ at build time.
#pragma once

#include <cstddef>
#include <span>

namespace murenta {

inline constexpr int kTrayIconSize = 32;
inline constexpr int kDefaultWindowIconSize = 16;
inline constexpr std::size_t kDefaultWindowIconBytes =
    std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4;

// Any thread; static data, never fails. The tray icon as a PNG file:
// 32 x 32 pixels, 8-bit RGBA. The tray back end decodes it when it builds the icon.
std::span<const unsigned char> tray_icon_png();

// Any thread; static data, never fails. The icon every window gets when it
// names none of its own: 16 x 16 pixels, four bytes a pixel in the order red,
// green, blue, alpha, straight (not premultiplied) alpha, rows from top to
// bottom, kDefaultWindowIconBytes (1,024) bytes.
std::span<const unsigned char> default_window_icon_rgba();

}  // namespace murenta
