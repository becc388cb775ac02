#include "platform/sleep_inhibitor.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// The thread asks the system to stay awake while an inhibitor lives, and
// gives the request back after it (the state that was in force before).
TEST(WindowsSleepInhibitor, HoldsWhileItLives) {
    const EXECUTION_STATE before = SetThreadExecutionState(ES_CONTINUOUS);
    {
        const flash::SleepInhibitor inhibitor;
        EXPECT_TRUE(inhibitor.held());
        const EXECUTION_STATE during = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        EXPECT_EQ(during & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
                  static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    }
    const EXECUTION_STATE after = SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_EQ(after & ES_SYSTEM_REQUIRED, 0u);
    SetThreadExecutionState(before | ES_CONTINUOUS);
}

}  // namespace
