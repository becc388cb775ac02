// A whole flash set's plan for a found controller, as its run reads: the
// set's lines with each file's digest, the read of what the controller
// held, then one esptool session, after esptool's own erase of the whole
// flash where the configuration asks for it (the set puts the bootloader
// and the table back).
#include "plan/config.hpp"
#include "plan/ports.hpp"
#include "plan/provision_plan.hpp"
#include "plan/session_run.hpp"
#include "plan/set_check.hpp"
#include "platform/digest.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace flash::test {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The ESP32 flash set under the test fixtures; run_set checks it and plans from it, and digest_of
// reads its files from it.
const fs::path SET = fs::path(TEST_FIXTURES) / "flash-sets" / "esp32";

// Runs a found controller through the whole flash set plan and gives back the run's lines, with
// temporary paths replaced by short names.
class ProvisionRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        // One port whose description names a CP2102 bridge, so the run finds exactly one
        // controller on /dev/ttyUSB0.
        ports = {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
        // Any flash-id probe gets back an ESP32 with 4MB of flash, which is what find_device reads
        // as the found controller.
        fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB"));
    }
    Lines run_set() {
        Lines lines = run_with([&](flash::Run& run) {
            FlashConfig cfg = run.config();
            complete_baud_list(cfg);
            const CheckedSet set = check_flash_set(SET.string());
            const FoundDevice device = find_device(run);
            // The transcript is cleared after find_device, so the expected lines begin at the plan
            // and leave out the probe's own esptool call.
            transcript->clear();
            const SetProvision provision(cfg, set);
            flash_found_device_in_one_session(run, cfg, provision.app_path(), set.app, device, nullptr, &provision.session());
        });
        // A path that starts at / or at a drive letter and ends in a folder named
        // dorvane-<word>-<suffix> becomes {<word>}. For example, /tmp/a/dorvane-efuses-7Qz becomes
        // {efuses}, so the expected lines do not depend on temporary names.
        for (auto& line : lines) line = std::regex_replace(line, std::regex(R"((/|[A-Z]:\\)[^ ]*[/\\]dorvane-([a-z]+)-[A-Za-z0-9]+)"), "{$2}");
        return lines;
    }
    // The hex SHA-256 of a set file as it lies on disk, so the expected lines follow the fixture's
    // bytes rather than fixed digests.
    static std::string digest_of(const std::string& file) { return hex_digits(sha256(read_file(SET / file))); }
};

TEST_F(ProvisionRun, ASetIsOneSessionAndAFullEraseIsEsptoolsOwnBeforeIt) {
    // "erase": true in version.json is what asks for the full erase, which shows as
    // erase_full=True in the mode line and as -e on write_flash.
    write_file(tool / "version.json", R"({"name": "Dorvane X", "version": "2.4.1", "erase": true})");
    std::string all;
    // The set digest covers these four files joined in this order (bootloader, table, otadata,
    // app), so the order here must match the set's own order.
    for (const char* file : {"bootloader/bootloader.bin", "partition_table/partition-table.bin", "ota_data_initial.bin", "dorvane-x.bin"}) {
        all += read_file(SET / file);
    }
    // The app file is written twice, as app0 at 0x10000 and as app1 at 0x150000, both in the same
    // single write_flash session.
    EXPECT_EQ(run_set(),
              (Lines{"out| 📦 Target: Dorvane X  Version: 2.4.1",
                     "out| 📄 Flash set: " + (SET / "flasher_args.json").string(),
                     "out| 🧠 Mode: whole flash for ESP32 (flash mode dio, frequency 40m, size 4MB) erase_full=True",
                     "out|    bootloader @ 0x1000: bootloader/bootloader.bin, 7888 bytes, SHA-256 " + digest_of("bootloader/bootloader.bin"),
                     "out|    partition-table @ 0x8000: partition_table/partition-table.bin, 3072 bytes, SHA-256 " +
                         digest_of("partition_table/partition-table.bin"),
                     "out|    otadata @ 0xE000: ota_data_initial.bin, 8192 bytes, SHA-256 " + digest_of("ota_data_initial.bin"),
                     "out|    app @ 0x10000: dorvane-x.bin, 352 bytes, SHA-256 " + digest_of("dorvane-x.bin"),
                     "out| 🧩 Set SHA-256: " + hex_digits(sha256(all)),
                     "out| 🚄 Plan: one esptool session; esptool checks the hash of bootloader, partition-table, otadata, "
                     "app0 and app1 after writing each",
                     "out| ",
                     "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}",
                     "out| 🔎 Reading what the controller holds @ 0x1000 size 0x7C00 (baud 921600) ...",
                     "run| --port /dev/ttyUSB0 --baud 921600 read_flash 0x1000 0x7C00 {layout}",
                     "out| 🔎 It held: blank flash; the set replaces it.",
                     "out| ⚡ Writing bootloader @ 0x1000, partition-table @ 0x8000, otadata @ 0xE000, app0 @ 0x10000, app1 @ "
                     "0x150000 (baud 921600) ...",
                     "run| --port /dev/ttyUSB0 --baud 921600 write_flash -z -e --flash-mode dio --flash-freq 40m --flash-size 4MB "
                     "0x1000 {set} 0x8000 {set} 0xE000 {set} 0x10000 {set} 0x150000 {set}",
                     "out| \n✅ Flash successful (both slots written + verified).",
                     "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"}));
    // No separate erase_region call is made; the erase happens only as esptool's -e inside that
    // one session.
    EXPECT_EQ(fake.invocations().find("erase_region"), std::string::npos);
}

}  // namespace
}  // namespace flash::test
