// The window that had the focus when the last recording started.
#pragma once

#include <cstdint>

namespace murenta {

struct InjectionTarget {
    std::uint64_t window = 0;  // native window id; 0 when none is stored
    // The target of the recording under way, set when it started and taken
    // by its stop into its own dictation: a later start, even a failed one,
    // must not redirect an earlier text. 0 when none.
    std::uint64_t recording = 0;
};

}  // namespace murenta
