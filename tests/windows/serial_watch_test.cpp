// Reading what a controller prints after its reset, over a COM port that
// played_com_port.py makes of a pseudo-terminal: DORVANE_TEST_PORT names the
// port, DORVANE_PLAYED_LOG the log it plays once the port is opened. A
// pseudo-terminal also refuses the reset's control lines, as some ports do.
// This program links the watch alone, with an interruption of its own that
// a test raises.
#include "platform/interruption.hpp"
#include "platform/serial_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

std::atomic<int> raised_interruption{0};

}  // namespace

namespace flash {

int pending_interruption() { return raised_interruption.load(); }

}  // namespace flash

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::optional<std::string> played_log() {
    std::ifstream file(environment("DORVANE_PLAYED_LOG"), std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

#define NEED_PLAYED_PORT()                                                                               \
    const std::string port = environment("DORVANE_TEST_PORT");                                           \
    if (port.empty()) FAIL() << "run through tests/windows/played_com_port.py, which names the port"

TEST(WindowsSerialWatch, ReadsTheStartUpLogUntilItIsEnough) {
    NEED_PLAYED_PORT();
    const std::optional<std::string> log = played_log();
    ASSERT_TRUE(log && !log->empty()) << "no log in DORVANE_PLAYED_LOG";
    const flash::SerialWatch watch = flash::watch_serial_port(
        port, 10s, [&](std::string_view bytes) { return bytes.size() >= log->size(); });
    EXPECT_TRUE(watch.opened);
    EXPECT_EQ(watch.error, "");
    EXPECT_EQ(watch.bytes, *log);
}

TEST(WindowsSerialWatch, AQuietPortIsReadUntilTheDeadline) {
    NEED_PLAYED_PORT();
    const auto began = Clock::now();
    const flash::SerialWatch watch = flash::watch_serial_port(port, 700ms, [](std::string_view) { return false; });
    EXPECT_GE(Clock::now() - began, 700ms);
    EXPECT_TRUE(watch.opened);
    EXPECT_EQ(watch.error, "");
    EXPECT_EQ(watch.bytes, "");
}

TEST(WindowsSerialWatch, AnInterruptionEndsTheWatch) {
    NEED_PLAYED_PORT();
    std::thread raiser([] {
        std::this_thread::sleep_for(200ms);
        raised_interruption = 2;
    });
    const auto began = Clock::now();
    const flash::SerialWatch watch = flash::watch_serial_port(port, 60s, [](std::string_view) { return false; });
    const auto took = Clock::now() - began;
    raiser.join();
    raised_interruption = 0;
    EXPECT_TRUE(watch.opened);
    EXPECT_LT(took, 30s);  // long before its deadline
}

TEST(WindowsSerialWatch, APortThatIsNotThereIsNotOpened) {
    NEED_PLAYED_PORT();
    for (const std::string& name : {port, std::string("\\\\.\\") + port}) {
        const flash::SerialWatch watch = flash::watch_serial_port(name, 2s, [](std::string_view) { return false; });
        EXPECT_FALSE(watch.opened) << name;
        EXPECT_EQ(watch.error, "No such file or directory") << name;
        EXPECT_EQ(watch.bytes, "") << name;
    }
}

// Native USB: the port goes away with the reset and comes back, the log on
// the port it comes back on.
TEST(WindowsSerialWatch, APortThatWentAwayIsOpenedAgain) {
    NEED_PLAYED_PORT();
    const std::optional<std::string> log = played_log();
    ASSERT_TRUE(log && !log->empty()) << "no log in DORVANE_PLAYED_LOG";
    const flash::SerialWatch watch = flash::watch_serial_port(
        port, 10s, [&](std::string_view bytes) { return bytes.size() >= log->size(); });
    EXPECT_TRUE(watch.opened);
    EXPECT_EQ(watch.bytes, *log);
}

TEST(WindowsSerialWatch, APortThatCameBackUnderAnotherNameIsFoundThere) {
    NEED_PLAYED_PORT();
    const std::optional<std::string> log = played_log();
    ASSERT_TRUE(log && !log->empty()) << "no log in DORVANE_PLAYED_LOG";
    const std::string moved = environment("DORVANE_MOVED_PORT");
    ASSERT_NE(moved, "") << "run with --move";
    int asked = 0;
    const flash::SerialWatch watch = flash::watch_serial_port(
        port, 10s, [&](std::string_view bytes) { return bytes.size() >= log->size(); },
        [&] {
            ++asked;
            return moved;
        });
    EXPECT_TRUE(watch.opened);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(watch.bytes, *log);
}

}  // namespace
