// The production line's plan: after the probe and the device checks, one
// esptool session writes otadata blank and the image into both slots, and
// only esptool's own hash check of each region makes it a success.
#include "device/firmware_image.hpp"
#include "plan/config.hpp"
#include "plan/ports.hpp"
#include "plan/session_run.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace flash::test {
namespace {

using Lines = std::vector<std::string>;

class SessionRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        ports = {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
        write_file(tool / "firmware.bin", esp_image());
    }
    // A run from the found device on, with the private otadata file's name made stable.
    Lines run_session() {
        Lines lines = run_with([&](flash::Run& run) {
            FlashConfig cfg = run.config();
            complete_baud_list(cfg);
            const std::string fw = (tool / "firmware.bin").string();
            const FirmwareImage image = check_firmware_image(fw);
            const FoundDevice device = find_device(run);
            transcript->clear();
            flash_found_device_in_one_session(run, cfg, fw, image, device);
        });
        for (auto& line : lines) line = std::regex_replace(line, std::regex(R"((/|[A-Z]:\\)[^ ]*[/\\]dorvane-otadata-[A-Za-z0-9]+)"), "{blank}");
        return lines;
    }
    Lines header(const std::string& target = "Dorvane X", const std::string& erase_full = "False") const {
        return expand({"out| 📦 Target: " + target + "  Version: ", "out| 📄 Firmware: {fw}",
                       "out| 🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=" + erase_full,
                       "out| 🚄 Plan: one esptool session; esptool checks the hash of otadata, app0 and app1 after writing each",
                       "out| "});
    }
    Lines session(const std::string& baud) const {
        return expand({"out| ⚡ Writing otadata @ 0xE000, app0 @ 0x10000, app1 @ 0x150000 (baud " + baud + ") ...",
                       "run| --port /dev/ttyUSB0 --baud " + baud + " write_flash -z 0xE000 {blank} 0x10000 {fw} 0x150000 {fw}"});
    }
    static Lines success() {
        return {"out| \n✅ Flash successful (both slots written + verified).",
                "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"};
    }
};

// esptool's erase-all (-e) would take the bootloader and the partition
// table with it: a full erase is its own session, from 0x9000 to the end.
TEST_F(SessionRun, OneSessionWritesEveryRegionAndAFullEraseKeepsTheBootloader) {
    EXPECT_EQ(run_session(), concat({header(), session("921600"), success()}));

    transcript->clear();
    write_file(tool / "version.json", R"({"name": "Dorvane X", "erase": true})");
    fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "8MB"));
    EXPECT_EQ(run_session(), concat({header("Dorvane X", "True"),
                                     {"out| 🧽 Erasing FULL flash @ baud 921600 ...",
                                      "run| --port /dev/ttyUSB0 --baud 921600 erase_region 0x9000 0x7F7000"},
                                     session("921600"), success()}));
    EXPECT_EQ(fake.invocations().find(" -e "), std::string::npos);
}

TEST_F(SessionRun, ASessionFailingAtARateIsRunAgainLowerAfterTheConsolesRetryLineAndPause) {
    fake.rule("write_flash * 921600 0xE000 2 \\e[1;31m\\nA fatal error occurred: Failed to connect to Espressif "
              "device: No serial data received.\\e[0m\\n");
    EXPECT_EQ(run_session(), concat({header(), session("921600"),
                                     {"out| ⚠️ Flash failed at this baud, retrying lower...\n", "pause| 500ms"},
                                     session("460800"), success()}));

    transcript->clear();
    fake.rule("write_flash * * 0xE000 2");
    const Lines lines = run_session();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"err| \n❌ Flashing failed on all baud rates.\n", "end| fatal 1: Flashing failed on all baud rates."}));
}

// esptool exiting 0 is not enough: a region whose hash it did not confirm
// was not verified.
TEST_F(SessionRun, ARegionWithoutItsHashLineIsAVerifyFailure) {
    const std::pair<const char*, const char*> cases[] = {
        {"0xE000", "otadata"}, {"0x10000", "app0"}, {"0x150000", "app1"}};
    for (const auto& [address, region] : cases) {
        SCOPED_TRACE(region);
        fake.reset();
        transcript->clear();
        fake.rule(std::string("write_flash * * 0xE000 nohash-") + address);
        const std::string message = std::string("Verify failed for ") + region + ".";
        EXPECT_EQ(run_session(), concat({header(), session("921600"), {"err| \n❌ " + message + "\n",
                                                                       "end| fatal 1: " + message}}));
        EXPECT_EQ(outcome.reason, StopReason::verify_failed);
    }
    // An esptool that says nothing of the kind at all.
    fake.reset();
    transcript->clear();
    fake.rule("write_flash * * 0xE000 0 Wrote 64 bytes at 0x00010000 in 0.1 seconds.\\n");
    const Lines lines = run_session();
    EXPECT_EQ(lines.back(), "end| fatal 1: Verify failed for otadata.");
}

// Bytes that differ after writing are no matter of the rate: the same
// region failing its hash at two rates in a row ends the fallback, and the
// cause names the region and the mismatch.
TEST_F(SessionRun, ARegionWhoseHashDiffersAtTwoRatesEndsTheFallback) {
#ifdef _WIN32
    GTEST_SKIP() << "esptool's error line may overtake its standard output on Windows, and the region is lost";
#endif
    fake.rule("write_flash * * 0xE000 mismatch-0x10000");
    const std::string message = "Verify failed for app0.";
    EXPECT_EQ(run_session(), concat({header(), session("921600"),
                                     {"out| ⚠️ Flash failed at this baud, retrying lower...\n", "pause| 500ms"},
                                     session("460800"), {"err| \n❌ " + message + "\n", "end| fatal 1: " + message}}));
    EXPECT_EQ(outcome.reason, StopReason::verify_failed);

    // Once, then a good write at the next rate: flashed.
    fake.reset();
    transcript->clear();
    fake.rule("write_flash * 921600 0xE000 mismatch-0x150000");
    EXPECT_EQ(run_session(), concat({header(), session("921600"),
                                     {"out| ⚠️ Flash failed at this baud, retrying lower...\n", "pause| 500ms"},
                                     session("460800"), success()}));
}

}  // namespace
}  // namespace flash::test
