/*
 * Checks that flash::utc_text renders time points in UTC with the given pattern, both for a fixed
 * instant and for the clock's epoch.
 */
#include "platform/utc_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WindowsUtcTime, FormatsInUtc) {
    using namespace std::chrono;
    // 2026-12-17 09:05:03 UTC, whatever the machine's zone.
    const system_clock::time_point when = sys_days{year{2026} / 12 / 17} + hours{9} + minutes{5} + seconds{3};
    EXPECT_EQ(flash::utc_text(when, "%Y-%m-%dT%H:%M:%SZ"), "2026-12-17T09:05:03Z");
    // A default-constructed system_clock time point is the epoch, 1970-01-01 00:00 UTC.
    EXPECT_EQ(flash::utc_text(system_clock::time_point{}, "%Y-%m-%d %H:%M"), "1970-01-01 00:00");
}

}  // namespace
