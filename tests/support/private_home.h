// GTK and WebKit keep state under the home (GSettings, caches): a suite that
// opens windows in its own process gets a home of its own, set before the
// first window, by registering this environment once:
//   ::testing::AddGlobalTestEnvironment(std::make_unique<PrivateHome>().release());
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace murenta::testing {

class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_.emplace();
        const auto& root = home_->path();
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    void TearDown() override { home_.reset(); }

private:
    std::optional<TempDir> home_;
};

}  // namespace murenta::testing
