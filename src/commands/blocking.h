// Hands a job to the pool of blocking work and returns at once.
#pragma once

#include <functional>

#include "app/app.h"

namespace murenta {

// Any thread; the job runs on a pool thread, never inline.
void submit_blocking(App& app, std::function<void()> job);

}  // namespace murenta
