// Local wall-clock time stamps for stored rows. Pure functions of the given
// instant and the process time zone, so tests can pin the instant.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "core/result.h"

namespace murenta {

// Where "now" comes from; tests inject a fixed instant.
using WallClock = std::function<std::time_t()>;

std::time_t system_now();

// "%Y-%m-%d %H:%M:%S" in local time.
Result<std::string> local_time_stamp(std::time_t when);

// "%Y-%m-%d" in local time.
Result<std::string> local_date(std::time_t when);

}  // namespace murenta
