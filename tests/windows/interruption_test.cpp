/*
 * Checks Windows Ctrl-C handling: while an InterruptionGuard lives, a console Ctrl-C shows up as
 * SIGINT in pending_interruption, which stop_if_interrupted turns into RunInterrupted and which
 * cuts sleep_unless_interrupted short. The first test starts a helper child, sends Ctrl-C to the
 * whole console, polls until the signal is seen, then finishes the child before asking the run to
 * stop. Where no Ctrl-C can be generated the test is skipped rather than failed, and a new guard
 * always starts with nothing pending.
 */
#include "esptool/child_process.hpp"
#include "platform/interruption.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The helper program is expected beside this test program.
std::string helper() {
    return flash::utf8_from_wide((flash::running_executable().parent_path() / "process_helper.exe").wstring());
}

// Ctrl-C to every process on our console, as typed into it; false where
// the system generates none (wine 8 refuses it, typed Ctrl-C excepted).
// Under ctest the tests start without a console: they get one first.
bool press_ctrl_c() {
    // Its result is ignored: when the process already has a console the call fails and that
    // console is used.
    AllocConsole();
    // Process group 0 means every process on this console, this test included.
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

// A macro, since GTEST_SKIP must return from the test body itself, not from a helper.
#define PRESS_CTRL_C_OR_SKIP()                                                     \
    if (!press_ctrl_c()) GTEST_SKIP() << "no generated Ctrl-C here (error " << GetLastError() << ")"

// Polls every 10 ms for up to 10 seconds; true only if a signal became pending in that time.
bool wait_for_interruption() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (flash::pending_interruption() == 0 && Clock::now() < deadline) Sleep(10);
    return flash::pending_interruption() != 0;
}

TEST(WindowsInterruption, CtrlCDuringAChildInterruptsTheRunOnceTheChildEnds) {
    const flash::InterruptionGuard guard;
    EXPECT_EQ(flash::pending_interruption(), 0);
    // There is no descriptor to wake on here, so -1.
    EXPECT_EQ(flash::interruption_wake_fd(), -1);
    flash::ChildProcess::Options options;
    options.keep_output = true;
    options.pass_on = false;
    flash::ChildProcess child(helper(), {"ctrl-c"}, options);
    ASSERT_TRUE(child.started());
    PRESS_CTRL_C_OR_SKIP();
    ASSERT_TRUE(wait_for_interruption());
    EXPECT_EQ(flash::pending_interruption(), SIGINT);
    flash::OutputTail tail;
    bool waited = false;
    // Finishing the child only after the signal is seen checks that the interruption stays pending
    // while the child ends.
    child.finish(tail, waited);
    EXPECT_TRUE(waited);
    try {
        flash::stop_if_interrupted();
        ADD_FAILURE() << "no RunInterrupted";
    } catch (const flash::RunInterrupted& interrupted) {
        EXPECT_EQ(interrupted.signal(), SIGINT);
    }
    // A pause in a run ends at once.
    const auto start = Clock::now();
    // With SIGINT pending, a 20-second pause must return in under 5.
    flash::sleep_unless_interrupted(std::chrono::seconds(20));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(WindowsInterruption, NewGuardStartsUninterrupted) {
    {
        const flash::InterruptionGuard guard;
        PRESS_CTRL_C_OR_SKIP();
        ASSERT_TRUE(wait_for_interruption());
    }
    // The first guard is gone, and this one starts with nothing pending.
    const flash::InterruptionGuard guard;
    EXPECT_EQ(flash::pending_interruption(), 0);
}

TEST(WindowsInterruption, PausesLastUnlessInterruptedAndTheWordsAreThoseOfPosix) {
    const flash::InterruptionGuard guard;
    const auto start = Clock::now();
    flash::sleep_unless_interrupted(std::chrono::milliseconds(300));
    // 290 rather than 300 leaves room for the timer's coarseness.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_NO_THROW(flash::stop_if_interrupted());
    EXPECT_EQ(flash::interruption_message(false), "Interrupted before anything was written to the device.");
    EXPECT_EQ(flash::interruption_message(true), "Interrupted: the device may be partly written. Flash it again before use.");
    EXPECT_EQ(flash::interruption_message(true, true),
              "Interrupted: both slots are written and verified, but its start was not confirmed.");
}

}  // namespace
