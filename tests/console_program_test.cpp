// The console program run as a child process, as a technician runs it.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "full_folder.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// Every test that checks standard output expects it to begin with these lines. In the failure
// cases, these lines are all that standard output holds.
const std::string BANNER =
    "======================================\n   Dorvane X USB Flash Tool\n======================================\n\n";

// Each test gets a fresh temporary directory, which serves as the child's working directory.
class ConsoleProgram : public ::testing::Test {
protected:
    // The whole environment entry is built here, ready to go in a child's environment list. It
    // puts the fake esptool on the search path so the child runs it for device commands.
    std::string search_path() const { return "PATH=" + FakeEsptoolControl::search_path_with_fake(); }
    // Files such as fw.bin are written here and passed to the child by relative name.
    TempDir cwd;
};

TEST_F(ConsoleProgram, MissingOverrideGivesThreeLinesOnStandardErrorAndStatusOne) {
    // The program takes the first argument as the firmware path, so the error names "-v" itself.
    const auto result = run_child({CONSOLE_PROGRAM, "-v", "second.bin"}, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "\n❌ Selected firmware not found: -v\n\n");
}

TEST_F(ConsoleProgram, NoImageAnywhereGivesTheSevenLineMessage) {
    // The program looks for firmware beside its own binary. A stray firmware.bin or version.json
    // there would change the outcome, so these ASSERTs stop the test rather than let it fail for
    // that reason.
    const fs::path tool_dir = fs::path(CONSOLE_PROGRAM).parent_path();
    ASSERT_FALSE(fs::exists(tool_dir / "firmware.bin"));
    ASSERT_FALSE(fs::exists(tool_dir / "version.json"));
    const auto result = run_child({CONSOLE_PROGRAM}, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    // The message names the firmware.bin path beside the program, as computed from tool_dir.
    EXPECT_EQ(result.err, "\n❌ Firmware not found.\nExpected either:\n- " + (tool_dir / "firmware.bin").string() +
                              "\n- or bundled firmware.bin\n\n\n");
}

TEST_F(ConsoleProgram, SuccessfulRunKeepsOurLinesInOrderWithEsptoolsThroughAPipe) {
    write_file(cwd / "fw.bin", esp_image());
    const std::string fw = (cwd / "fw.bin").string();
    // With merge set, standard error shares standard output's pipe. The expected text therefore
    // checks the fake's stdout and stderr lines interleaved with the program's own lines, in write
    // order. Ports are listed as "dev|description".
    const auto result = run_child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                                  {search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"}, /*merge=*/true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              BANNER +
                  "🔎 Detected ports:\n"
                  "  - /dev/ttyUSB7  (CP2102)\n"
                  "\n🧪 Probing /dev/ttyUSB7 ...\n"
                  "✅ Found ESP device on /dev/ttyUSB7\n\n"
                  "📦 Target: Dorvane X  Version: \n"
                  "📄 Firmware: " + fw + "\n"
                  "🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n"
                  "\n"
                  "🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...\n"
                  "fake-esptool erase_region stdout\nfake-esptool erase_region stderr\n"
                  "⚡ Flashing @ 0x10000 (baud 921600) ...\n"
                  "fake-esptool write_flash stdout\nfake-esptool write_flash stderr\n"
                  "⚡ Flashing @ 0x150000 (baud 921600) ...\n"
                  "fake-esptool write_flash stdout\nfake-esptool write_flash stderr\n"
                  "🔍 Verifying app0 @ 0x10000 (baud 115200) ...\n"
                  "fake-esptool verify_flash stdout\nfake-esptool verify_flash stderr\n"
                  "🔍 Verifying app1 @ 0x150000 (baud 115200) ...\n"
                  "fake-esptool verify_flash stdout\nfake-esptool verify_flash stderr\n"
                  "\n✅ Flash successful (both slots written + verified).\n"
                  "🔌 Unplug USB, wait 5–10s, plug back in.\n\n");
}

// The program's handler for other failures prints the exception's type and message as one line.
TEST_F(ConsoleProgram, OtherFailureGivesOneDiagnosticLineAndStatusOne) {
    write_file(cwd / "fw.bin", esp_image());
    const auto result =
        run_child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(), {search_path(), "DORVANE_TEST_PORTS=!fail"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "Unexpected error (std::runtime_error): serial port enumeration failed (test)\n");
}

TEST_F(ConsoleProgram, FatalStopOfTheDeviceStepsExitsOne) {
    write_file(cwd / "fw.bin", esp_image());
    const auto result = run_child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                                  {search_path(), "DORVANE_TEST_PORTS=", "FAKE_ESPTOOL_RULES=/nonexistent"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\n❌ No serial ports detected. Plug Dorvane X via USB data cable.\n\n");
}

// This text is reused below, where it follows other messages on standard error.
const std::string OUTPUT_REFUSED =
    "\n❌ Standard output is closed or full: stopped before the next device step.\n\n";

TEST_F(ConsoleProgram, RefusedStandardOutputStopsBeforeAnyDeviceCommand) {
    write_file(cwd / "fw.bin", esp_image());
    // The fake records each invocation. Creating it before the runs lets invocations() show
    // whether any device command ran.
    FakeEsptoolControl fake(cwd.path());
    // A pipe with no reader and a full device must both give the same refusal.
    for (const ChildStdout to : {ChildStdout::broken_pipe, ChildStdout::full_device}) {
        SCOPED_TRACE(static_cast<int>(to));
        const auto result = Child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                                  {{search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"}, to})
                                .finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, OUTPUT_REFUSED);
        // No invocation at all, not even the probe: the first device step was refused.
        EXPECT_EQ(fake.invocations(), "");
    }
}

// A log file on a full disk loses lines, not the run: the verdict is the
// device's, and standard error says the log is incomplete.
TEST_F(ConsoleProgram, LogFileOnAFullDiskIsSaidToBeIncompleteAndTheRunGoesOn) {
    FullFolder full(cwd / "full");
    // Some systems cannot give a full folder. why_not() says why, and the test is skipped rather
    // than failed.
    if (!full.ready()) GTEST_SKIP() << full.why_not();
    write_file(cwd / "fw.bin", esp_image());
    FakeEsptoolControl fake(cwd.path());
    // exec replaces the shell, so the program's standard output is the log file itself. $0 and $1
    // receive the program and the log path.
    const auto result = run_child({"/bin/sh", "-c", "exec \"$0\" fw.bin > \"$1\"", CONSOLE_WITH_FAKE_PORTS,
                                   (full.path() / "run.log").string()},
                                  cwd.path(), {search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"});
    EXPECT_EQ(result.status, 0);
    // The warning comes first and only once. After it, standard error holds only esptool's stderr
    // lines, because the program's own lines went to the lost log.
    EXPECT_EQ(result.err, "⚠️ The log is incomplete: no space left on device.\n"
                          "fake-esptool erase_region stderr\n"
                          "fake-esptool write_flash stderr\nfake-esptool write_flash stderr\n"
                          "fake-esptool verify_flash stderr\nfake-esptool verify_flash stderr\n");
    // The full disk took nothing at all.
    EXPECT_EQ(fs::file_size(full.path() / "run.log"), 0u);
}

// Like `| head`: the reader leaves while esptool works on the device. The
// attempt fails, and its retry line finds nobody to read it: the run stops,
// and says the device may be partly written.
TEST_F(ConsoleProgram, ReaderThatGoesAwayMidRunStopsItBeforeTheNextCommand) {
    write_file(cwd / "fw.bin", esp_image());
    const std::string probe = "--chip auto --port /dev/ttyUSB7 --baud 115200 flash-id\n";
    const std::string erase = "--port /dev/ttyUSB7 --baud 921600 erase_region 0xE000 0x2000\n";
    const std::string partly_written =
        "\n❌ Interrupted: the device may be partly written. Flash it again before use.\n\n";
    {
        SCOPED_TRACE("an erase that ends badly after the reader left");
        FakeEsptoolControl fake(cwd.path());
        // A sleeping erase keeps the program waiting on esptool while the reader leaves.
        fake.rule("erase_region * * * sleep");
        Child program({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                      {{search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"}, ChildStdout::pipe, true});
        // The erase line being read means the erase command is about to run or running.
        ASSERT_TRUE(program.read_until("🧹 Erasing otadata"));
        ASSERT_TRUE(wait_until([&] { return !fake.events().empty(); }));
        // The fake's first event reads "started <pid>". Killing that pid makes the erase end badly
        // after the reader is gone.
        const pid_t esptool = static_cast<pid_t>(std::stol(fake.events().substr(std::string("started ").size())));
        // The reader is closed before esptool is killed, so the failure's retry line meets a
        // closed output.
        program.close_stdout();
        ::kill(esptool, SIGKILL);
        const auto result = program.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "fake-esptool erase_region stderr\n" + partly_written + OUTPUT_REFUSED);
        // Probe and erase only: no retry, and no write, ran after the refusal.
        EXPECT_EQ(fake.invocations(), probe + erase);
    }
    {
        SCOPED_TRACE("a write that esptool gives up on its next progress line");
        FakeEsptoolControl fake(cwd.path());
        // The progress rule makes write_flash print progress lines, so the write is still printing
        // when the reader leaves.
        fake.rule("write_flash * * * progress");
        Child program({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                      {{search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"}, ChildStdout::pipe, true});
        // "Writing at" is the fake's progress output, so the first write is under way here.
        ASSERT_TRUE(program.read_until("Writing at"));
        program.close_stdout();
        const auto result = program.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "fake-esptool erase_region stderr\n" + partly_written + OUTPUT_REFUSED);
        EXPECT_EQ(fake.invocations(),
                  probe + erase + "--port /dev/ttyUSB7 --baud 921600 write_flash -z 0x10000 " + (cwd / "fw.bin").string() + "\n");
    }
}

TEST_F(ConsoleProgram, ClosedStandardOutputIsDiscardedAndTheRunGoesOn) {
    write_file(cwd / "fw.bin", esp_image());
    FakeEsptoolControl fake(cwd.path());
    // Standard output starts closed. The program's lines are discarded and every device step still
    // runs.
    const auto result = Child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                              {{search_path(), "DORVANE_TEST_PORTS=/dev/ttyUSB7|CP2102"}, ChildStdout::closed})
                            .finish();
    EXPECT_EQ(result.status, 0);
    // Only esptool's stderr lines remain, one per erase, write and verify.
    EXPECT_EQ(result.err,
              "fake-esptool erase_region stderr\nfake-esptool write_flash stderr\nfake-esptool write_flash stderr\n"
              "fake-esptool verify_flash stderr\nfake-esptool verify_flash stderr\n");
    const std::string calls = fake.invocations();
    // Six commands in all: probe, erase, two writes and two verifies, as in the successful run
    // above.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 6);
}

}  // namespace
}  // namespace flash::test
