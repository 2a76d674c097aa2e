// The window that had the focus when the last recording started.
#pragma once

#include <cstdint>

namespace murenta {

struct InjectionTarget {
    std::uint64_t window = 0;  // native window id; 0 when none is stored
};

}  // namespace murenta
