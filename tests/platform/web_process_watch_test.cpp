// How often a dead web process's page may be loaded again.
#include "platform/linux/web_process_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace murenta {
namespace {

using namespace std::chrono_literals;

TEST(RestartBudget, AllowsSoManyRestartsAWhileAndAgainOnceTheOldestIsPast) {
    struct Case {
        std::chrono::seconds at;  // from the first death
        bool allowed;
    };
    const std::vector<Case> deaths{
        {0s, true}, {1s, true}, {2s, true},  // three in a minute
        {3s, false}, {59s, false},           // a page that keeps killing its process
        {60s, true},                         // the first has left the minute
        {61s, true}, {62s, true}, {62s, false},
        {200s, true},
    };
    RestartBudget budget(3, 60s);
    const auto start = RestartBudget::Clock::time_point{} + 1000s;
    for (const auto& death : deaths)
        EXPECT_EQ(budget.take(start + death.at), death.allowed) << "a death at " << death.at.count() << " s";
}

}  // namespace
}  // namespace murenta
