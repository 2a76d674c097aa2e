// Display numbers for the suite's own X servers (Xvfb). Cases start side by
// side, each from a number of its own; the low numbers, which Xvfb's own
// -displayfd search would take, are left to the user's desktops.
#pragma once

#include <sys/types.h>

#include <vector>

namespace murenta::testing {

// The numbers to try in turn, from one picked by this process's id.
std::vector<int> display_numbers_to_try();

// Whether a server, or what one left, already holds `number`.
bool display_number_taken(int number);

// Whether the server answering on `number` is the process `server`. Two cases
// that find one number free at once both start a server on it. Only one takes
// the number's lock, and the other ends; but on a busy machine it may still be
// running when its case has already reached the winner's socket.
bool display_number_held_by(int number, pid_t server);

}  // namespace murenta::testing
