// What a controller prints after its reset, judged against the written image;
// and the description an image carries of itself. The logs are the start-up
// lines of real ESP32s, colour codes and all.
#include "device/app_description.hpp"
#include "device/start_log.hpp"
#include "image_builder.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

// The ROM's lines after a power-on reset, up to its jump into the loaded code, without colour
// codes.
const std::string ROM =
    "ets Jul 29 2019 12:21:46\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "configsip: 0, SPIWP:0xee\r\n"
    "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
    "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7104\r\nentry 0x4008064c\r\n";
// The second-stage bootloader's lines, in colour, ending with its choice of the first OTA slot.
const std::string BOOTLOADER =
    "\x1b[0;32mI (31) boot: ESP-IDF v5.3.1 2nd stage bootloader\x1b[0m\r\n"
    "\x1b[0;32mI (58) boot: Partition Table:\x1b[0m\r\n"
    "\x1b[0;32mI (80) boot: End of partition table\x1b[0m\r\n"
    "\x1b[0;32mI (90) boot: No factory image, trying OTA 0\x1b[0m\r\n";

// Offset, project, version and hash are what the judge compares with the expected app and its
// slot. Each line is wrapped in colour codes and ends in "\r\n".
std::string app_lines(const std::string& offset, const std::string& project, const std::string& version,
                      const std::string& sha) {
    return "\x1b[0;32mI (405) boot: Loaded app from partition at offset " + offset + "\x1b[0m\r\n"
           "\x1b[0;32mI (428) app_init: Application information:\x1b[0m\r\n"
           "\x1b[0;32mI (434) app_init: Project name:     " + project + "\x1b[0m\r\n"
           "\x1b[0;32mI (438) app_init: App version:      " + version + "\x1b[0m\r\n"
           "\x1b[0;32mI (444) app_init: ELF file SHA256:  " + sha + "...\x1b[0m\r\n"
           "\x1b[0;32mI (455) app_init: ESP-IDF:          v5.3.1\x1b[0m\r\n";
}
const std::string APP_MAIN = "\x1b[0;32mI (540) main_task: Calling app_main()\x1b[0m\r\n";

// The hex of these bytes starts "1efa6eb9d0". A log that prints "1efa6eb9d..." is therefore taken
// for this build.
AppDescription dorvane_app() {
    AppDescription app{"dorvane-x", "2.4.1", {}};
    app.elf_sha256 = {0x1e, 0xfa, 0x6e, 0xb9, 0xd0};
    return app;
}

// judge_start_log is given the log, the expected app, the slot it was written to (0x10000) and
// whether the watch has waited long enough.
TEST(StartLog, JudgesWhatTheControllerPrintedAfterItsReset) {
    const std::string healthy = ROM + BOOTLOADER + app_lines("0x10000", "dorvane-x", "2.4.1", "1efa6eb9d") + APP_MAIN;
    struct Case {
        const char* what;
        std::string log;
        // The same healthy log is only unconfirmed while not settled. A start is called started
        // only once settled.
        bool settled;
        StartVerdict verdict;
        std::string reason;
    };
    // A restart's reason keeps only the reset part of the banner, so "rst:0x8
    // (TG1WDT_SYS_RESET),boot:0x13 (...)" gives "rst:0x8 (TG1WDT_SYS_RESET)". An app loaded from
    // another offset is named by its address. One in the right slot is named by its project and
    // version, even when only the hash differs. A log with no app lines, or no log at all, is
    // unconfirmed with no reason.
    const Case cases[] = {
        {"a healthy start", healthy, true, StartVerdict::started, ""},
        {"a healthy start, too soon to tell", healthy, false, StartVerdict::unconfirmed, ""},
        {"an erased module", ROM + "invalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\n" + ROM, true,
         StartVerdict::did_not_start, "invalid header: 0xffffffff"},
        {"no partition table",
         ROM + "\x1b[0;31mE (57) flash_parts: partition 0 invalid magic number 0xffff\x1b[0m\r\n"
               "\x1b[0;31mE (63) boot: Failed to verify partition table\x1b[0m\r\n",
         true, StartVerdict::did_not_start, "E (63) boot: Failed to verify partition table"},
        {"an empty slot",
         ROM + BOOTLOADER + "E (101) esp_image: image at 0x10000 has invalid magic byte (nothing flashed here?)\r\n",
         true, StartVerdict::did_not_start,
         "E (101) esp_image: image at 0x10000 has invalid magic byte (nothing flashed here?)"},
        {"a crash after app_main",
         healthy + "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n", true,
         StartVerdict::keeps_restarting,
         "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled."},
        {"a second banner",
         healthy + "ets Jul 29 2019 12:21:46\r\n\r\nrst:0x8 (TG1WDT_SYS_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
         true, StartVerdict::keeps_restarting, "rst:0x8 (TG1WDT_SYS_RESET)"},
        {"the factory app",
         ROM + "I (90) boot: Defaulting to factory image\r\n" + app_lines("0x290000", "maker-test", "1.0", "77aa") +
             APP_MAIN,
         true, StartVerdict::other_app, "the app at 0x290000"},
        {"another project in the slot", ROM + BOOTLOADER + app_lines("0x10000", "other", "9.9", "1efa6eb9d") + APP_MAIN,
         true, StartVerdict::other_app, "other 9.9"},
        {"the same name, another build", ROM + BOOTLOADER + app_lines("0x10000", "dorvane-x", "2.4.1", "abcdef12") +
             APP_MAIN,
         true, StartVerdict::other_app, "dorvane-x 2.4.1"},
        {"a firmware that logs nothing", ROM, true, StartVerdict::unconfirmed, ""},
        {"nothing at all", "", true, StartVerdict::unconfirmed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StartJudgement judgement = judge_start_log(c.log, dorvane_app(), 0x10000, c.settled);
        EXPECT_EQ(judgement.verdict, c.verdict);
        EXPECT_EQ(judgement.reason, c.reason);
    }
    // Project and version come from the log's "Project name" and "App version" lines, with the
    // colour codes gone.
    const StartJudgement started = judge_start_log(healthy, dorvane_app(), 0x10000, true);
    EXPECT_EQ(started.project, "dorvane-x");
    EXPECT_EQ(started.version, "2.4.1");
}

TEST(StartLog, LinesLoseTheirColourCodesAndCarriageReturns) {
    // An empty line between "\r\n" pairs is kept as an empty string, and text without a final
    // newline is still the last line.
    EXPECT_EQ(start_log_lines("\x1b[0;32mI (31) boot: ok\x1b[0m\r\nplain\r\n\r\nlast"),
              (std::vector<std::string>{"I (31) boot: ok", "plain", "", "last"}));
}

// The description is read from the image itself. An image built with no description, or a one-byte
// input, gives nullopt rather than an error.
TEST(AppDescription, IsReadFromTheImagesFirstSegment) {
    const auto app = read_app_description(described_image());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(*app, dorvane_app());
    EXPECT_TRUE(app->elf_sha256_hex().starts_with("1efa6eb9d0"));

    EXPECT_EQ(read_app_description(build_image({})), std::nullopt);  // no description
    EXPECT_EQ(read_app_description("\xE9"), std::nullopt);
}

}  // namespace
}  // namespace flash::test
