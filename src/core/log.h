// The program's log: one line per call, "[murenta] " first, on standard output.
#pragma once

#include <string_view>

namespace murenta {

// Any thread. Writes "[murenta] " + message + "\n" to stdout as one write and
// flushes, so lines from different threads never interleave.
void log_line(std::string_view message);

// Any thread. Writes message + "\n" to stderr as one write (audio stream errors).
void log_error_line(std::string_view message);

}  // namespace murenta
