// The FatalDialog as a GTK 3 window of its own.
#pragma once

#include <memory>

#include "platform/fatal_dialog.h"

namespace murenta {

// Initialises GTK itself when nothing has yet (a start that fails before the
// shell exists), on the display that DISPLAY names.
std::unique_ptr<FatalDialog> make_gtk_fatal_dialog();

}  // namespace murenta
