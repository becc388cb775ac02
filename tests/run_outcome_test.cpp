// How a run ended, as both front ends learn it from run_main: the kind, the
// exit status, the reason (never read from the message) and the signal.
#include "platform/interruption.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

namespace flash::test {
namespace {

class RunOutcomeTest : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        write_file(tool / "firmware.bin", esp_image());
    }
};

TEST_F(RunOutcomeTest, EachEndingIsReportedWithItsKindStatusAndReason) {
    ports = {{"/dev/ttyUSB0", "CP2102"}};
    run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::done);
    EXPECT_EQ(outcome.exit_status, 0);

    fake.rule("verify_flash * * 0x10000 2");
    run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::fatal_stop);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.reason, StopReason::verify_failed);
    EXPECT_EQ(outcome.message, "Verify failed for app0.");

    ports.clear();
    run();
    EXPECT_EQ(outcome.reason, StopReason::no_ports);
    EXPECT_EQ(outcome.explanation.summary.substr(0, 32), "The system lists no serial port.");

    list_ports = []() -> std::vector<SerialPortInfo> { throw std::logic_error("broken"); };
    run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::failure);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.message, "Unexpected error (std::logic_error): broken");
}

TEST_F(RunOutcomeTest, SignalDuringTheRunMakesItInterruptedWithoutAnotherCommand) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows interrupts by console events, not signals: tests/windows/interruption_test.cpp";
#endif
    const InterruptionGuard guard;
    list_ports = [] {
        std::raise(SIGTERM);  // caught: the next esptool command is never started
        return std::vector<SerialPortInfo>{{"/dev/ttyUSB0", "CP2102"}};
    };
    run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::interrupted);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(fake.invocations(), "");
}

}  // namespace
}  // namespace flash::test
