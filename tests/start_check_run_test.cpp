// Whole runs with "boot_check": the layout read before the first erase, the
// refusals it leads to, and the start watched after the last verify over a
// pseudo-terminal that plays a controller's start-up lines.
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "played_port.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <regex>


namespace flash::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Each test runs the whole program with a firmware that carries its own description and a version
// file that turns on the start check. The fake esptool keeps the controller's flash in a file
// under root, named by an environment variable that lives only from set-up to tear-down.
class StartCheckRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        write_file(tool / "firmware.bin", described_image());
        // The image from described_image gives the run an app description to compare against what
        // the controller prints. The version file holds only the start-check flag.
        write_file(tool / "version.json", R"({"boot_check": true})");
        ::setenv("FAKE_ESPTOOL_FLASH", (root / "flash.bin").string().c_str(), 1);
    }
    // The variable is removed before the base tear-down, so a later test in the same process does
    // not find this test's flash file.
    void TearDown() override {
        ::unsetenv("FAKE_ESPTOOL_FLASH");
        RunFixture::TearDown();
    }
    // The run's transcript with the private read file's name made stable.
    Lines run_stably() {
        // The layout and efuse reads go to private files whose names end in six random letters or
        // digits. A path such as ".../dorvane-layout-a1B2c3" becomes "{read}", so expected lines
        // can name it through expand.
        Lines lines = run();
        for (auto& line : lines) {
            line = std::regex_replace(line, std::regex("/[^ ]*/dorvane-layout-[A-Za-z0-9]{6}"), "{read}");
            line = std::regex_replace(line, std::regex("/[^ ]*/dorvane-efuses-[A-Za-z0-9]{6}"), "{efuses}");
        }
        return lines;
    }
};

// A layout that cannot start the written app is refused after the layout read, with the reason in
// the error and end lines, and before anything is erased.
TEST_F(StartCheckRun, ALayoutThatCannotStartTheAppIsRefusedBeforeAnyErase) {
    ports = {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
    std::vector<Partition> factory_and_ota = dorvane_partitions();
    // The factory app is placed at 0x290000, size 0x100000. The refusal message must name that
    // same address.
    factory_and_ota.push_back({0x00, 0x00, 0x290000, 0x100000, "factory"});
    factory_and_ota.erase(factory_and_ota.begin() + 4);  // the spiffs it replaces
    struct Case {
        const char* what;
        std::string flash;
        std::string message;
    };
    // The fresh module's flash is 0x7C00 bytes of 0xFF, exactly the region read_flash reads from
    // 0x1000, so the whole layout read is erased bytes.
    const Case cases[] = {
        {"a module fresh from its maker", std::string(0x7C00, '\xFF'),
         "This controller has no bootloader. It needs a full factory image, not an app update."},
        {"a factory partition", flash_below_apps(partition_table(factory_and_ota)),
         "This controller's partition table has a factory app: erasing otadata would start the factory app at "
         "0x290000, not the one written."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the fake and clearing the transcript keeps each case's invocations and lines
        // its own. The flash file is rewritten before the run reads it.
        fake.reset();
        transcript->clear();
        write_file(root / "flash.bin", c.flash);
        const Lines lines = run_stably();
        // The last six lines run from the blank line after the quiet efuse dump at 115200 to the
        // end. They show the layout read at 921600 coming just before the refusal.
        const Lines tail(lines.end() - 6, lines.end());
        // The security state, read quietly first, shows nothing when no feature is on.
        EXPECT_EQ(tail, expand({"out| ", "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}",
                                "out| 🔎 Reading the controller's layout @ 0x1000 size 0x7C00 (baud 921600) ...",
                                "run| --port /dev/ttyUSB0 --baud 921600 read_flash 0x1000 0x7C00 {read}",
                                "err| \n❌ " + c.message + "\n", "end| fatal 1: " + c.message}))
            << ::testing::PrintToString(lines);
        // With no erase_region among the fake's invocations, the refusal is shown to come before
        // any erase.
        EXPECT_EQ(fake.invocations().find("erase_region"), std::string::npos);
    }
}

// A healthy controller ends the run with a verify of app1, the start check, a started line and the
// usual success lines.
TEST_F(StartCheckRun, AHealthyControllerIsSeenToStartTheWrittenApp) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    const std::string slave = port.path();
    ports = {{slave, "CP2102 USB to UART Bridge Controller"}};
    write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    // The watch opens the port and resets the chip; then it prints.
    transcript->after_item("🚀 Checking that it starts", [&] {
        // The start-up lines are played in pieces over time. The watch therefore judges text that
        // arrives a part at a time, colour codes included.
        port.play("ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
                  "\x1b[0;32mI (405) boot: Loaded app from partition at offset 0x10000\x1b[0m\r\n"
                  "\x1b[0;32mI (434) app_init: Project name:     dorvane-x\x1b[0m\r\n"
                  "\x1b[0;32mI (438) app_init: App version:      2.4.1\x1b[0m\r\n"
                  "\x1b[0;32mI (444) app_init: ELF file SHA256:  1efa6eb9d...\x1b[0m\r\n"
                  "\x1b[0;32mI (540) main_task: Calling app_main()\x1b[0m\r\n",
                  300ms, /*piece=*/11);
    });
    const Lines lines = run_stably();
    ASSERT_GE(lines.size(), 6u);
    // The last esptool call verifies app1 at 0x150000 with --after no-reset, which leaves the
    // reset to the start check that follows at 115200.
    EXPECT_EQ(lines[lines.size() - 6],
              "run| --port " + slave + " --baud 115200 --after no-reset verify_flash 0x150000 " +
                  (tool / "firmware.bin").string());
    EXPECT_EQ(lines[lines.size() - 5], "out| 🚀 Checking that it starts (reset, 115200 baud) ...");
    // Only the start of the started line is compared. The text in its brackets is left out.
    EXPECT_TRUE(lines[lines.size() - 4].starts_with("out| ✅ Started: dorvane-x 2.4.1 from app0 (")) << lines[lines.size() - 4];
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"out| \n✅ Flash successful (both slots written + verified).",
                     "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"}));
}

// A second ROM banner after app_main is a boot loop. The message quotes only the new reset reason,
// and the details hold the whole log with carriage returns removed and each non-empty line
// indented by two spaces. The "\r\n\r\n" after the banner stays as an empty, unindented line.
TEST_F(StartCheckRun, ABootLoopEndsTheRunWithItsReasonAndTheStartUpLog) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    ports = {{port.path(), "CP2102 USB to UART Bridge Controller"}};
    write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    transcript->after_item("🚀 Checking that it starts", [&] {
        port.play("ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
                  "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
                  "I (540) main_task: Calling app_main()\r\n"
                  "ets Jul 29 2019 12:21:46\r\n\r\nrst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
                  300ms, /*piece=*/11);
    });
    const Lines lines = run_stably();
    const std::string message = "It keeps restarting: rst:0xc (SW_CPU_RESET).";
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"out| 🚀 Checking that it starts (reset, 115200 baud) ...", "err| \n❌ " + message + "\n",
                     "end| fatal 1: " + message}));
    EXPECT_EQ(outcome.reason, StopReason::start_restarting);
    EXPECT_EQ(outcome.explanation.details,
              "The controller printed after its reset:\n  ets Jul 29 2019 12:21:46\n\n"
              "  rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
              "  I (405) boot: Loaded app from partition at offset 0x10000\n  I (540) main_task: Calling app_main()\n"
              "  ets Jul 29 2019 12:21:46\n\n  rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n");
}

// A ROM banner after a power-on reset, without colour codes.
const std::string HEALTHY_ROM = "ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";
// The sha argument is printed followed by "...", as on the controller's ELF line. "1efa6eb9d"
// matches the described image, and any other value reads as another build.
std::string app_lines(const std::string& sha) {
    return "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
           "I (434) app_init: Project name:     dorvane-x\r\nI (438) app_init: App version:      2.4.1\r\n"
           "I (444) app_init: ELF file SHA256:  " + sha + "...\r\n";
}
const std::string APP_MAIN = "I (540) main_task: Calling app_main()\r\n";

// What it says of a start that is not the one expected, by what was printed.
TEST_F(StartCheckRun, AStartThatIsNotTheOneExpectedIsToldByWhatItPrinted) {
    // Only the last two transcript lines are compared, so each case states the line before the end
    // and the end itself.
    struct Case {
        const char* what;
        std::string log;
        std::string last;  // the transcript's last item but the end
        std::string end;
    };
    // Both hashes are cut to eight characters, "abcdef12" from the log and "1efa6eb9" from the
    // image, with the same name and version on both sides.
    const std::string other = "It started another firmware: dorvane-x 2.4.1 (ELF SHA-256 abcdef12...), not dorvane-x "
                              "2.4.1 (ELF SHA-256 1efa6eb9...).";
    // A log that never reaches app_main is not a failure: the run still ends ok. Only a warning
    // quoting the last printed line says so.
    const Case cases[] = {
        {"the same name and version, another build", HEALTHY_ROM + app_lines("abcdef12") + APP_MAIN,
         "err| \n❌ " + other + "\n", "end| fatal 1: " + other},
        {"lines, but never app_main", HEALTHY_ROM + "I (90) boot: No factory image, trying OTA 0\r\n",
         "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"},
    };
    write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        transcript->clear();
        // Each case gets its own played port, listed as the only port for that run.
        PlayedPort port;
        ASSERT_TRUE(port.ready());
        ports = {{port.path(), "CP2102 USB to UART Bridge Controller"}};
        transcript->after_item("🚀 Checking that it starts", [&] { port.play(c.log, 300ms, /*piece=*/11); });
        const Lines lines = run_stably();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{c.last, c.end}));
    }
    // The transcript was cleared before each case, so this finds the warning from the last case,
    // the one that never reached app_main.
    EXPECT_NE(std::find(transcript->lines().begin(), transcript->lines().end(),
                        "out| ⚠️ Could not confirm that it started: it did not reach app_main(); the last line it "
                        "printed: I (90) boot: No factory image, trying OTA 0"),
              transcript->lines().end());
}

// A firmware that takes long to reach app_main is still watched for 2 s
// after it: a crash then is a boot loop, not a start.
TEST_F(StartCheckRun, TheTwoSecondsAfterALateAppMainAreAlwaysWatched) {
    // The watch must not stop at a late app_main. It keeps reading for the two seconds after it.
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    ports = {{port.path(), "CP2102 USB to UART Bridge Controller"}};
    write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    transcript->after_item("🚀 Checking that it starts", [&] {
        // app_main comes at 6700 ms and the panic at 8500 ms, 1.8 s later and still inside the two
        // seconds. The run must end fatal, quoting the panic line.
        port.play_at({{100ms, HEALTHY_ROM + app_lines("1efa6eb9d")},
                      {6700ms, APP_MAIN},
                      {8500ms, "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n"}});
    });
    const Lines lines = run_stably();
    const std::string message =
        "It keeps restarting: Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.";
    EXPECT_EQ(lines.back(), "end| fatal 1: " + message);
}

// Native USB: after its reset the controller comes back as another port
// (ttyACM0, then ttyACM1), with the same USB identity; the watch follows it.
TEST_F(StartCheckRun, ANativeUsbControllerIsFollowedToItsNewPort) {
    // The old name is a symlink to the first played port. The listing reports the same USB
    // identity throughout and only switches the device path to the second port once moved is set.
    PlayedPort before, after;
    ASSERT_TRUE(before.ready() && after.ready());
    const auto name = root / "ttyACM0";
    std::filesystem::create_symlink(before.path(), name);
    const SerialPortInfo first{name.string(), "USB JTAG/serial debug unit", "F4:12:FA:00:11:22", "303a", "1001"};
    SerialPortInfo second = first;
    second.device = after.path();
    // moved is written by the device thread and read by list_ports on the run's thread, hence
    // atomic.
    std::atomic<bool> moved{false};
    list_ports = [&] { return std::vector<SerialPortInfo>{moved ? second : first}; };
    write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    // The thread is started from the hook, so it exists only if the run reached the start check.
    // That is why it is joined only when joinable.
    std::thread device;
    transcript->after_item("🚀 Checking that it starts", [&] {
        device = std::thread([&] {
            std::this_thread::sleep_for(150ms);
            // The symlink is made under another name and renamed over the old one. rename replaces
            // it in one step, so the name always leads somewhere, here nowhere real.
            std::filesystem::create_symlink(root / "gone", root / "next");
            std::filesystem::rename(root / "next", name);  // the old name leads nowhere
            before.hang_up();
            std::this_thread::sleep_for(200ms);
            moved = true;
            after.play(HEALTHY_ROM + app_lines("1efa6eb9d") + APP_MAIN, 100ms, /*piece=*/11);
        });
    });
    const Lines lines = run_stably();
    if (device.joinable()) device.join();
    ASSERT_GE(lines.size(), 4u);
    // The watch found the app on the new port, so the started line sits four from the end, before
    // the three success lines.
    EXPECT_TRUE(lines[lines.size() - 4].starts_with("out| ✅ Started: dorvane-x 2.4.1 from app0 (")) << lines[lines.size() - 4];
}

}  // namespace
}  // namespace flash::test
