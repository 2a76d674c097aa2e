/*
 * Builds instants with local_instant, which takes the fields as local time, and expects
 * local_time_stamp and local_date to give the same fields back.
 */
#include "db/local_instant.h"
#include "db/local_time.h"

#include <gtest/gtest.h>

namespace murenta {
namespace {

TEST(LocalTime, StampHasZeroPaddedFields) {
    const std::time_t when = local_instant(2026, 1, 2, 3, 4, 5);
    EXPECT_EQ(local_time_stamp(when).value(), "2026-01-02 03:04:05");
    EXPECT_EQ(local_date(when).value(), "2026-01-02");
}

TEST(LocalTime, LastSecondOfTheDayStaysOnThatDay) {
    const std::time_t when = local_instant(2026, 12, 31, 23, 59, 59);
    EXPECT_EQ(local_time_stamp(when).value(), "2026-12-31 23:59:59");
    EXPECT_EQ(local_date(when).value(), "2026-12-31");
    // One second on, day, month and year roll over together.
    EXPECT_EQ(local_date(local_instant(2027, 1, 1, 0, 0, 0)).value(), "2027-01-01");
}

}  // namespace
}  // namespace murenta
