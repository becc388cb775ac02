// Signals sent to the console program mid-run: the running esptool gets the
// same signal and is waited for, no further command starts, and the program
// says the device may be partly written, then ends by that signal.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <string>

namespace flash::test {
namespace {

const std::string INTERRUPTED =
    "\n❌ Interrupted: the device may be partly written. Flash it again before use.\n\n";
const std::string PROBE = "--chip auto --port /dev/ttyUSB7 --baud 115200 flash-id\n";
const std::string ERASE = "--port /dev/ttyUSB7 --baud 921600 erase_region 0xE000 0x2000\n";
// What the fake itself wrote on standard error before the write.
const std::string ESPTOOL_ERR = "fake-esptool erase_region stderr\nfake-esptool write_flash stderr\n";

class ConsoleInterruption : public ::testing::Test {
protected:
    void SetUp() override { write_file(cwd / "fw.bin", esp_image()); }

    // `ignored`: signals the program is started with ignored, as nohup or a
    // shell's background job starts it.
    std::unique_ptr<Child> start(int ignored = 0) {
        std::vector<std::string> argv{CONSOLE_WITH_FAKE_PORTS, "fw.bin"};
        if (ignored != 0) argv.insert(argv.begin(), {WITH_IGNORED_SIGNALS, std::to_string(ignored)});
        return std::make_unique<Child>(argv, cwd.path(),
                                       ChildOptions{{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                                     "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"},
                                                    ChildStdout::pipe,
                                                    /*own_process_group=*/true});
    }
    // The pid of the fake esptool once it sleeps.
    pid_t sleeping_esptool() {
        std::string events;
        EXPECT_TRUE(wait_until([&] { return (events = fake.events()).find('\n') != std::string::npos; }));
        return static_cast<pid_t>(std::stol(events.substr(std::string("started ").size())));
    }
    std::string fw() const { return (cwd / "fw.bin").string(); }

    TempDir cwd;
    FakeEsptoolControl fake{cwd.path()};
};

TEST_F(ConsoleInterruption, SignalDuringAWriteReachesEsptoolAndEndsTheProgramByIt) {
    struct Case {
        int signal;
        bool whole_group;  // as a terminal's Ctrl-C does
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, true}, Case{SIGQUIT, true}}) {
        SCOPED_TRACE(strsignal(c.signal));
        fake.reset();
        fake.rule("write_flash * * 0x10000 sleep");
        auto program = start();
        const pid_t esptool = sleeping_esptool();
        ::kill(c.whole_group ? -program->pid() : program->pid(), c.signal);
        const ChildResult result = program->finish();

        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.err, ESPTOOL_ERR + INTERRUPTED);
        EXPECT_EQ(fake.events(), "started " + std::to_string(esptool) + "\nsignal " + std::to_string(esptool) +
                                     " " + std::to_string(c.signal) + "\n");
        EXPECT_EQ(fake.invocations(),
                  PROBE + ERASE + "--port /dev/ttyUSB7 --baud 921600 write_flash -z 0x10000 " + fw() + "\n");
        EXPECT_EQ(::kill(esptool, 0), -1);  // waited for, not left behind
        EXPECT_EQ(errno, ESRCH);
        // Neither a retry line nor the next step's line came after the write.
        EXPECT_TRUE(result.out.ends_with("⚡ Flashing @ 0x10000 (baud 921600) ...\nfake-esptool write_flash stdout\n"))
            << result.out;
    }
}

TEST_F(ConsoleInterruption, SignalDuringTheRetryPauseStartsNoFurtherAttempt) {
    fake.rule("write_flash * 921600 0x10000 1");
    auto program = start();
    ASSERT_TRUE(program->read_until("⚠️ Flash failed at this baud, retrying lower...\n\n"));
    ::kill(program->pid(), SIGTERM);
    const ChildResult result = program->finish();

    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.err, ESPTOOL_ERR + INTERRUPTED);
    EXPECT_EQ(fake.invocations(),
              PROBE + ERASE + "--port /dev/ttyUSB7 --baud 921600 write_flash -z 0x10000 " + fw() + "\n");
    EXPECT_TRUE(result.out.ends_with("⚠️ Flash failed at this baud, retrying lower...\n\n")) << result.out;
}

TEST_F(ConsoleInterruption, SignalDuringAProbeSaysNothingWasWritten) {
    fake.rule("flash-id * * * sleep");
    auto program = start();
    sleeping_esptool();
    ::kill(program->pid(), SIGTERM);
    const ChildResult result = program->finish();
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.err, "\n❌ Interrupted before anything was written to the device.\n\n");
    EXPECT_EQ(fake.invocations(), PROBE);
}

TEST_F(ConsoleInterruption, SignalsIgnoredAtStartStayIgnoredInTheProgramAndInEsptool) {
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        fake.reset();
        fake.rule("write_flash * * 0x10000 sleep");
        auto program = start(ignored);
        const pid_t esptool = sleeping_esptool();
        ::kill(-program->pid(), ignored);  // the whole group, as a hangup does
        EXPECT_FALSE(program->ends_within(std::chrono::milliseconds(300)));
        EXPECT_EQ(fake.events(), "started " + std::to_string(esptool) + "\n");  // esptool ignored it too

        ::kill(program->pid(), SIGTERM);
        const ChildResult result = program->finish();
        EXPECT_EQ(result.signal, SIGTERM);
        EXPECT_EQ(result.err, ESPTOOL_ERR + INTERRUPTED);
        EXPECT_EQ(fake.events(), "started " + std::to_string(esptool) + "\nsignal " + std::to_string(esptool) +
                                     " " + std::to_string(SIGTERM) + "\n");
    }
}

TEST_F(ConsoleInterruption, SignalEndsTheProgramWithinASecondWhileNobodyReadsItsOutput) {
    // esptool fills the pipe and exits; the program's own next line blocks.
    fake.rule("erase_region * * * fill");
    auto program = start();
    ASSERT_TRUE(wait_until([&] { return fake.invocations().find("erase_region") != std::string::npos; }));
    EXPECT_FALSE(program->ends_within(std::chrono::milliseconds(300)));
    ::kill(program->pid(), SIGTERM);
    EXPECT_TRUE(program->ends_within(std::chrono::seconds(1)));
    const ChildResult result = program->finish();
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.err, INTERRUPTED);
    EXPECT_EQ(fake.invocations(), PROBE + ERASE);
}

TEST_F(ConsoleInterruption, ParentThatIgnoresChildStatusesCannotHideTheDevice) {
    auto program = start(SIGCHLD);
    const ChildResult result = program->finish();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with("🔌 Unplug USB, wait 5–10s, plug back in.\n\n")) << result.out;
}

}  // namespace
}  // namespace flash::test
