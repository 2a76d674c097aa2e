// The Opener over GIO's default-handler lookup.
#pragma once

#include <memory>

#include "platform/opener.h"

namespace murenta {

std::unique_ptr<Opener> make_gio_opener();

}  // namespace murenta
