// How long the tests wait before they call something hung. Every deadline in
// the suites is a hang guard sized for a quiet machine; a sanitized build, or
// a small machine busy with other work, runs many times slower, and the tree's
// factor (CMake's MURENTA_TEST_PATIENCE, which the test command sets, or the
// environment's MURENTA_TEST_PATIENCE for one run) stretches them all alike.
#pragma once

#include <chrono>
#include <functional>

namespace murenta::testing {

// The factor, at least 1. Any thread.
int patience();

// `limit` stretched by the factor. Any thread.
std::chrono::milliseconds patient(std::chrono::milliseconds limit);

// Polls `condition` every `step` until it holds (true) or `limit`, stretched
// by the factor, has passed (false, after one last look). Any thread; blocks.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace murenta::testing
