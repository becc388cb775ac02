// Reading what a controller prints after its reset, over a pseudo-terminal
// that plays a start-up log with its timing; a pseudo-terminal also refuses
// the reset's control lines, as some ports do.
#include "platform/serial_watch.hpp"

#include "platform/port_lock.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace flash::test {
namespace {

using namespace std::chrono_literals;

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

TEST(SerialWatch, ReadsTheStartUpLogAsItComesUntilItIsEnough) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const std::string lines[] = {"ets Jul 29 2019 12:21:46\r\n\r\n", "rst:0x1 (POWERON_RESET),boot:0x13\r\n",
                                 "\x1b[0;32mI (405) boot: Loaded app from partition at offset 0x10000\x1b[0m\r\n",
                                 "\x1b[0;32mI (540) main_task: Calling app_main()\x1b[0m\r\n", "after enough\r\n"};
    std::thread player([&] {
        std::this_thread::sleep_for(150ms);  // the reset's pulse, then the chip starts
        for (const auto& line : lines) {
            if (::write(pty.master, line.data(), line.size()) < 0) return;
            std::this_thread::sleep_for(40ms);
        }
    });
    const SerialWatch watch = watch_serial_port(pty.slave, 5s, [](std::string_view bytes) {
        return bytes.find("Calling app_main()") != std::string_view::npos;
    });
    player.join();
    EXPECT_TRUE(watch.opened);
    EXPECT_EQ(watch.error, "");
    EXPECT_NE(watch.bytes.find("ets Jul 29 2019"), std::string::npos);
    EXPECT_NE(watch.bytes.find("Calling app_main()"), std::string::npos);
    EXPECT_EQ(watch.bytes.find("after enough"), std::string::npos);
}

TEST(SerialWatch, ASilentPortEndsAtTheDeadlineAndAMissingOneSaysWhy) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const SerialWatch silent = watch_serial_port(pty.slave, 300ms, [](std::string_view) { return false; });
    EXPECT_TRUE(silent.opened);
    EXPECT_EQ(silent.bytes, "");

    const SerialWatch missing = watch_serial_port("/dev/dorvane-no-such-port", 300ms, [](std::string_view) { return false; });
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.error, "No such file or directory");
}

// Native USB: the reset takes the port away, and a new device node comes
// back under the same name. The watch must read on through the new one.
TEST(SerialWatch, APortThatGoesAwayAfterTheResetIsOpenedAgain) {
    TempDir dir;
    auto before = std::make_unique<Pty>();
    Pty after;
    ASSERT_FALSE(before->slave.empty());
    ASSERT_FALSE(after.slave.empty());
    const auto name = dir / "ttyACM0";
    std::filesystem::create_symlink(before->slave, name);
    std::thread device([&] {
        std::this_thread::sleep_for(150ms);
        const std::string rom = "ets Jul 29 2019 12:21:46\r\n";
        if (::write(before->master, rom.data(), rom.size()) < 0) return;
        std::this_thread::sleep_for(100ms);
        // Gone: the name leads nowhere (a freed pseudo-terminal's number may
        // soon be another's), and the open side sees a hang-up.
        const auto point = [&](const std::string& target) {
            const auto next = dir / "next";
            std::filesystem::create_symlink(target, next);
            std::filesystem::rename(next, name);
        };
        point((dir / "gone").string());
        before.reset();
        std::this_thread::sleep_for(200ms);
        point(after.slave);
        std::this_thread::sleep_for(150ms);
        const std::string app = "I (540) main_task: Calling app_main()\r\n";
        (void)!::write(after.master, app.data(), app.size());
    });
    const SerialWatch watch = watch_serial_port(name.string(), 5s, [](std::string_view bytes) {
        return bytes.find("Calling app_main()") != std::string_view::npos;
    });
    device.join();
    EXPECT_TRUE(watch.opened);
    EXPECT_EQ(watch.bytes, "ets Jul 29 2019 12:21:46\r\nI (540) main_task: Calling app_main()\r\n");
}

// Another program's lock on a port is seen without opening the port, and
// the watch takes esptool's lock while it reads, for another station to see.
TEST(PortLock, IsSeenWithoutOpeningThePortAndTheWatchTakesOne) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    EXPECT_FALSE(held_by_a_lock(pty.slave));
    EXPECT_FALSE(held_by_a_lock("/dev/no-such-port"));
    const auto open_slave = [&] { return ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); };
    const int esptool = open_slave();  // as pyserial opens it, then flock
    ASSERT_GE(esptool, 0);
    ASSERT_EQ(::flock(esptool, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(held_by_a_lock(pty.slave));
    ::close(esptool);
    EXPECT_FALSE(held_by_a_lock(pty.slave));
    const int other = open_slave();  // a program that takes a record lock instead
    ASSERT_GE(other, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_SETLK, &whole), 0);
    EXPECT_TRUE(held_by_a_lock(pty.slave));
    ::close(other);

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        (void)watch_serial_port(pty.slave, 5s, [&](std::string_view) { return done.load(); });
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!held_by_a_lock(pty.slave) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const bool watched_with_a_lock = held_by_a_lock(pty.slave);
    done = true;
    watcher.join();
    EXPECT_TRUE(watched_with_a_lock);
    EXPECT_FALSE(held_by_a_lock(pty.slave));  // let go with the watch
}

}  // namespace
}  // namespace flash::test
