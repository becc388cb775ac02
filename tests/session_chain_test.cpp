// When a controller's next esptool session takes over the loader the one
// before it left waiting, and which failures of such a session mean that
// esptool reached no chip.
#include "plan/session_chain.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

TEST(SessionChain, TakesTheWaitingLoaderOnlyOnThePortAndAtTheRateTheLastGoodSessionLeftIt) {
    TempDir dir;
    const std::string port = (dir / "ttyUSB0").string();
    write_file(port, "");
    const auto read = [&](const std::string& at, const std::string& baud) {
        return read_flash_command(at, baud, "0x1000", "0x7C00", "layout");
    };
    struct Case {
        const char* what;
        int status;                      // of the first session
        bool last;                       // the first session was the controller's last
        std::function<void(SessionChain&)> between;
        EsptoolCommand second;
        bool takes;
    };
    const auto nothing = [](SessionChain&) {};
    const Case cases[] = {
        {"the same port and rate after a success", 0, false, nothing, read(port, "921600"), true},
        {"after a failure", 2, false, nothing, read(port, "921600"), false},
        {"after a session that ended as planned", 0, true, nothing, read(port, "921600"), false},
        {"at another rate", 0, false, nothing, read(port, "460800"), false},
        {"on another port", 0, false, nothing, read(port + "1", "921600"), false},
#ifndef _WIN32  // Windows tells a COM port that came back by no node of its own
        {"a port that went away and came back", 0, false,
         [&](SessionChain&) {
             write_file(port + ".new", "");
             fs::rename(port + ".new", port);  // another node under the same name
         },
         read(port, "921600"), false},
#endif
        {"after a chained session found the chip reset", 0, false, [](SessionChain& chain) { chain.found_reset_chip(); },
         read(port, "921600"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionChain chain("921600");
        const EsptoolCommand first = chain.next(read(port, "921600"), c.last);
        EXPECT_FALSE(first.takes_waiting_loader);
        EXPECT_EQ(first.leaves_loader_waiting, !c.last);
        chain.ended(first, EsptoolAttempt{first.args(), c.status, true, {}});
        c.between(chain);
        const EsptoolCommand second = chain.next(c.second, /*last=*/false);
        EXPECT_EQ(second.takes_waiting_loader, c.takes);
        // Once the chip was found reset, no session leaves the loader for another.
        EXPECT_EQ(second.leaves_loader_waiting, !chain.broken());
    }
}

TEST(SessionChain, OnlyAFailureBeforeAnyChipAnsweredMeansTheChipWasNotWaiting) {
    const std::string fatal = "A fatal error occurred: ";
    struct Case {
        const char* what;
        int status;
        std::vector<std::string> lines;
        bool no_chip;
    };
    const Case cases[] = {
        {"no answer", 2, {"Connecting...", "Detecting chip type...", fatal + "No serial data received."}, true},
        {"an application's output at another rate", 2,
         {"Detecting chip type...", fatal + "Invalid head of packet (0x65): Possible serial noise or corruption."}, true},
        {"a register that named no chip", 2,
         {fatal + "Unexpected chip magic value 0x6f6c6c65. Failed to autodetect chip type."}, true},
        {"a chip that answered, then stopped", 2,
         {"Connected to ESP32 on /dev/ttyUSB0:", fatal + "Serial data stream stopped: Possible serial noise or corruption."},
         false},
        {"a port that would not open", 2,
         {fatal + "Could not open /dev/ttyUSB0, the port is busy or doesn't exist."}, false},
        {"a success", 0, {"No serial data received."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reached_no_chip(EsptoolAttempt{{}, c.status, true, c.lines}), c.no_chip);
    }
}

}  // namespace
}  // namespace flash::test
