// Modules fresh from their maker, provisioned on the line from the files
// ESP-IDF's build makes: what the one session writes where and with which
// flash settings, what the controller held, the first start, and every
// refusal of the controller with nothing written.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "played_port.hpp"
#include "platform/digest.hpp"
#include "sqlite_query.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// Each entry under this folder is one flash set: a build folder such as "esp32", or a merged image
// file.
const fs::path FIXTURES = fs::path(TEST_FIXTURES) / "flash-sets";
const std::string PORT = "/dev/ttyDORVANE0";  // no real port: the start check says it cannot open it
// How the outcome line names the controller.
const std::string WHO = PORT + " (MAC 24:0a:c4:12:34:56)";

// Little-endian bytes of `value`. For example, 1 << 20 (0x100000) gives the bytes 00 00 10 00.
std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// The ESP32's eFuse words as the first session dumps them.
std::string efuses(std::uint32_t word0, std::uint32_t word6) {
    // Word 0 fills bytes 0–3, and 20 zero bytes bring word 6 to offset 0x18 (6 × 4). The rest is
    // zero up to 0x78 bytes, the length the first session's dump-mem call asks for.
    return le32(word0) + std::string(20, '\0') + le32(word6) + std::string(0x78 - 0x1C, '\0');
}

// The fake's "Connected" block carries the chip and the MAC that WHO quotes.
std::string connected(const std::string& chip, const std::string& type) {
    return "Connected to " + chip + " on " + PORT + ":\nChip type:          " + type + "\nMAC:                24:0a:c4:12:34:56\n";
}

// Every flag is zero, so the security info shows no secure boot and no flash encryption.
const std::string SECURITY_OFF =
    "Security Information:\n=====================\nFlags: 0x00000000 (0b0)\nKey Purposes: (0, 0, 0, 0, 0, 0, 0)\n"
    "Chip ID: 9\nAPI Version: 0\nSecure Boot: Disabled\nFlash Encryption: Disabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n";

// Each test runs the line program as a child process in its own temporary working folder. The fake
// esptool answers by rules and records its calls, and the program's logs and record are read back
// from that same folder.
class LineProvision : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(cwd / "written");
        // A single port with a bridge description, so the program finds exactly one controller.
        write_file(cwd / "ports", PORT + "|CP2102 USB to UART Bridge Controller\n");
        // All-zero eFuse words, so secure boot and flash encryption read as off unless a case
        // rewrites this file.
        write_file(cwd / "efuses.bin", efuses(0, 0));
        answer_as("ESP32", "ESP32-D0WD-V3 (revision v3.0)");
    }
    // What the first session of a controller of `chip` answers.
    void answer_as(const std::string& chip, const std::string& type) {
        // The rules are reset before new ones are added, so a case that changes the chip does not
        // keep answers from the one before.
        fake.reset();
        fake.rule("dump-mem * * * 0", connected(chip, type));
        fake.rule("get-security-info * * * 0", connected(chip, type) + SECURITY_OFF);
    }
    ChildResult line(std::vector<std::string> arguments, const std::vector<std::string>& env = {}) {
        // --once makes the program handle one controller and exit, so run_child returns.
        arguments.insert(arguments.begin(), {LINE_WITH_FAKE_PORTS, "--once"});
        // The fake esptool comes first on PATH. Its flash, eFuse memory and written-files folder
        // all lie in the test folder, so each test can set what the controller holds and read back
        // what was written.
        std::vector<std::string> environment{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                             "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                                             "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string(),
                                             "FAKE_ESPTOOL_MEMORY=" + (cwd / "efuses.bin").string(),
                                             "FAKE_ESPTOOL_WRITTEN=" + (cwd / "written").string()};
        // The extra variables go after the fixed ones, as FAKE_ESPTOOL_FLASH_SIZE does in the
        // refusal cases.
        environment.insert(environment.end(), env.begin(), env.end());
        return run_child(arguments, cwd.path(), environment);
    }
    // The calls esptool got, private file names made stable.
    std::vector<std::string> calls() const {
        // Temporary paths end in a six-character random suffix. Set files become {set}, and eFuse,
        // layout and NVS files become {efuses}, {layout} and {nvs}. The inner replacement runs
        // first, and the two patterns match different stems.
        const std::string text = std::regex_replace(
            std::regex_replace(fake.invocations(), std::regex("/[^ ]*/dorvane-set-[A-Za-z0-9]{6}"), "{set}"),
            std::regex("/[^ ]*/dorvane-(efuses|layout|nvs)-[A-Za-z0-9]{6}"), "{$1}");
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string call; std::getline(in, call);) lines.push_back(call);
        return lines;
    }
    std::string written_at(const std::string& offset) const {
        // The fake names each written file after the port, with "/" as "_", plus "@" and the
        // offset. A missing file gives an empty string, so a comparison fails instead of throwing.
        const fs::path file = cwd / "written" / ("_dev_ttyDORVANE0@" + offset);
        return fs::exists(file) ? read_file(file) : std::string();
    }
    std::string log() const {
        // Returns the first .log file in the logs folder. directory_iterator throws if the folder
        // does not exist, so this is called only after a run.
        for (const auto& entry : fs::directory_iterator(cwd / "dorvane-flash-logs")) {
            if (entry.path().extension() == ".log") return read_file(entry.path());
        }
        return {};
    }
    fs::path record() const { return cwd / "dorvane-flash-logs" / "record.sqlite3"; }

    TempDir cwd;
    FakeEsptoolControl fake{cwd.path()};
};

std::string sha256_hex(const std::string& bytes) { return hex_digits(sha256(bytes)); }

// A blank ESP32, ESP32-S3 and ESP32-C3, each from its build folder, and an
// ESP32 from the merged image: one read of what it holds, then one session
// that writes the bootloader at the chip's offset, the table, otadata and
// the app into both slots, with the set's flash settings.
TEST_F(LineProvision, BlankModulesOfEachChipAreProvisionedInOneSession) {
    // `first_call` is the first session's command: a dump-mem of the eFuse words on ESP32, or
    // get-security-info on the other chips. `read` is the offset and length of the flash read that
    // finds what the controller holds.
    struct Case {
        std::string set, chip, type, first_call, read;
        std::string bootloader_at, settings;
        bool set_otadata;
    };
    const Case cases[] = {
        {"esp32", "ESP32", "ESP32-D0WD-V3 (revision v3.0)", "--no-stub dump-mem 0x3FF5A000 0x78 {efuses}", "0x1000 0x7C00", "0x1000",
         "--flash-mode dio --flash-freq 40m --flash-size 4MB", true},
        {"esp32s3", "ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)", "get-security-info", "0x0 0x8C00", "0x0",
         "--flash-mode dio --flash-freq 80m --flash-size 4MB", true},
        {"esp32c3", "ESP32-C3", "ESP32-C3 (QFN32) (revision v0.4)", "get-security-info", "0x0 0x8C00", "0x0",
         "--flash-mode dio --flash-freq 80m --flash-size 4MB", true},
        // The merged image's bootloader header holds mode and frequency; its size is handed on.
        {"merged-esp32.bin", "ESP32", "ESP32-D0WD-V3 (revision v3.0)", "--no-stub dump-mem 0x3FF5A000 0x78 {efuses}", "0x1000 0x7C00",
         "0x1000", "--flash-size 4MB", false},
    };
    // Each case clears the logs and the written files, so the record has one row and written_at
    // sees only this case's writes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        answer_as(c.chip, c.type);
        fs::remove_all(cwd / "dorvane-flash-logs");
        for (const auto& entry : fs::directory_iterator(cwd / "written")) fs::remove(entry.path());
        // --no-boot-check skips watching the first start, which PORT could not give anyway.
        const ChildResult result = line({"--no-boot-check", (FIXTURES / c.set).string()});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find(WHO + ": ✅ flashed and verified in "), std::string::npos) << result.out;
        EXPECT_EQ(calls(), (std::vector<std::string>{
                               // chained: each session takes the loader the one before left waiting
                               "--port " + PORT + " --baud 921600 --after no-reset-stub " + c.first_call,
                               "--port " + PORT + " --baud 921600 --before no-reset-no-sync --after no-reset-stub read_flash " +
                                   c.read + " {layout} --flash-size detect",
                               "--port " + PORT + " --baud 921600 --before no-reset-no-sync write_flash -z " + c.settings +
                                   " " + c.bootloader_at +
                                   " {set} 0x8000 {set} 0xE000 {set} 0x10000 {set} 0x150000 {set}"}));
        // A merged image has no build folder, so its parts are compared with the esp32 build they
        // came from.
        const fs::path build = fs::is_directory(FIXTURES / c.set) ? FIXTURES / c.set : FIXTURES / "esp32";
        const std::string app = read_file(build / "dorvane-x.bin");
        EXPECT_EQ(written_at("0x10000"), app);
        EXPECT_EQ(written_at("0x150000"), app);
        EXPECT_EQ(written_at("0x8000"), read_file(build / "partition_table" / "partition-table.bin"));
        EXPECT_EQ(written_at("0xE000"), std::string(0x2000, '\xFF'));  // the set's, or blank
        const std::string bootloader = written_at(c.bootloader_at);
        // The comparison starts at byte 4, so header bytes that the flash settings can rewrite do
        // not count.
        EXPECT_EQ(bootloader.substr(4), read_file(build / "bootloader" / "bootloader.bin").substr(4));
        const std::string logged = log();
        EXPECT_NE(logged.find("🔎 It held: blank flash; the set replaces it.\n"), std::string::npos) << logged;
        // A build folder's app is named by its file. The merged image's app is named by the image
        // and its offset.
        EXPECT_NE(logged.find("   app @ 0x10000: " + std::string(c.set_otadata ? "dorvane-x.bin" : c.set + " @ 0x10000") +
                              ", 352 bytes, SHA-256 " + sha256_hex(app) + "\n"),
                  std::string::npos)
            << logged;
        // 64 is the hex length of a SHA-256, so the set's hash is recorded whole.
        const Rows row = query(record(), "SELECT outcome, plan, held_before, length(set_sha256), image_sha256 FROM flash_runs");
        EXPECT_EQ(row, (Rows{{"flashed", "provision", "blank", "64", sha256_hex(app)}}));
    }
}

// Whatever the controller held is replaced, and the log and the record say what it was.
TEST_F(LineProvision, WhatTheControllerHeldIsSaidAndReplaced) {
    const std::vector<Partition> single_app{{0x01, 0x02, 0x9000, 0x6000, "nvs"},
                                            {0x01, 0x01, 0xF000, 0x1000, "phy_init"},
                                            {0x00, 0x00, 0x10000, 0x100000, "factory"}};
    const std::vector<Partition> other{{0x01, 0x02, 0x9000, 0x4000, "nvs"}, {0x01, 0x00, 0xD000, 0x2000, "otadata"},
                                       {0x00, 0x10, 0x10000, 0x100000, "ota_0"}, {0x00, 0x11, 0x110000, 0x100000, "ota_1"}};
    const std::string set_table = read_file(FIXTURES / "esp32" / "partition_table" / "partition-table.bin");
    auto dorvane_older = dorvane_partitions();
    dorvane_older.pop_back();  // the Dorvane X layout of an older table, without spiffs
    // Each case pairs what the controller's flash holds with the label in the record and the
    // phrase in the log.
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {flash_below_apps(partition_table(single_app)),
         {"single-app layout", "a single-app layout (a factory app at 0x10000)"}},
        {flash_below_apps(partition_table(dorvane_older)), {"Dorvane X layout", "the Dorvane X layout"}},
        {flash_below_apps(partition_table(other)), {"another layout", "another layout (nvs, otadata, ota_0, ota_1)"}},
        {flash_below_apps(set_table), {"this set's layout", "this set's own layout"}},
        {flash_below_apps(std::string(0xC00, '\xFF')), {"no partition table", "a bootloader without a valid partition table"}},
    };
    for (const auto& [flash, held] : cases) {
        SCOPED_TRACE(held.first);
        fs::remove_all(cwd / "dorvane-flash-logs");
        // flash.bin is what the fake serves for the controller's flash, so the read session finds
        // this layout.
        write_file(cwd / "flash.bin", flash);
        const ChildResult result = line({"--no-boot-check", (FIXTURES / "esp32").string()});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(log().find("🔎 It held: " + held.second + "; the set replaces it.\n"), std::string::npos) << log();
        EXPECT_EQ(query(record(), "SELECT held_before FROM flash_runs"), (Rows{{held.first}}));
        EXPECT_EQ(written_at("0x8000"), set_table);
    }
}

// The report ends with the sets provisioned, each with what its controllers held.
TEST_F(LineProvision, TheReportSaysWhatEachSetReplaced) {
    const std::vector<Partition> single_app{{0x01, 0x02, 0x9000, 0x6000, "nvs"}, {0x00, 0x00, 0x10000, 0x100000, "factory"}};
    // The first run finds blank flash, because SetUp writes no flash.bin.
    EXPECT_EQ(line({"--no-boot-check", (FIXTURES / "esp32").string()}).status, 0);  // blank
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(single_app)));
    EXPECT_EQ(line({"--no-boot-check", (FIXTURES / "esp32").string()}).status, 0);
    write_file(cwd / "fw.bin", read_file(FIXTURES / "esp32" / "dorvane-x.bin"));
    write_file(cwd / "flash.bin", flash_below_apps(read_file(FIXTURES / "esp32" / "partition_table" / "partition-table.bin")));
    // The third run writes only the app, so it is recorded as an update and counts for no set.
    EXPECT_EQ(line({"--no-boot-check", "fw.bin"}).status, 0);  // an update is no set
    // The report reads the record in the folder and needs no fake esptool.
    const ChildResult report = run_child({LINE_WITH_FAKE_PORTS, "--report"}, cwd.path());
    ASSERT_EQ(report.status, 0) << report.err;
    std::string set_files;
    // The report names a set by the first 12 hex digits of the SHA-256 of its four files joined in
    // this order.
    for (const char* file : {"bootloader/bootloader.bin", "partition_table/partition-table.bin", "ota_data_initial.bin", "dorvane-x.bin"}) {
        set_files += read_file(FIXTURES / "esp32" / file);
    }
    // Only the two provisions count for the set: one blank and one single-app layout.
    EXPECT_TRUE(report.out.ends_with("\nFlash sets provisioned: 1\n  sha256 " + sha256_hex(set_files).substr(0, 12) +
                                     "  dorvane-x 2.4.1: 2 controllers (blank 1, single-app layout 1)\n"))
        << report.out;
    EXPECT_EQ(query(record(), "SELECT plan FROM flash_runs ORDER BY id"), (Rows{{"provision"}, {"provision"}, {"update"}}));
}

// The start check watches the first start of the provisioned module.
TEST_F(LineProvision, AProvisionedBlankModuleIsSeenToStartItsApp) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    // The ports file now names the played port, so the start check opens it and reads the boot
    // text played below.
    write_file(cwd / "ports", port.path() + "|CP2102 USB to UART Bridge Controller\n");
    // The program is started as a Child, not through line(), because the test must play the boot
    // text while the program is still running.
    auto program = std::make_unique<Child>(
        std::vector<std::string>{LINE_WITH_FAKE_PORTS, "--once", (FIXTURES / "esp32").string()}, cwd.path(),
        ChildOptions{{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                      "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                      "FAKE_ESPTOOL_MEMORY=" + (cwd / "efuses.bin").string()}});
    // Waits for the fake's log to hold a call with "--after no-reset" before the boot text is
    // played.
    ASSERT_TRUE(wait_until([&] { return fake.invocations().find("--after no-reset") != std::string::npos; }));
    port.play("ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
              "I (90) boot: No factory image, trying OTA 0\r\n"
              "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
              "I (434) app_init: Project name:     dorvane-x\r\nI (438) app_init: App version:      2.4.1\r\n"
              "I (540) main_task: Calling app_main()\r\n",
              std::chrono::milliseconds(500));
    const ChildResult result = program->finish();
    EXPECT_EQ(result.status, 0) << result.out;
    // The outcome line adds the project name and version read from the played app_init lines.
    EXPECT_TRUE(std::regex_search(result.out, std::regex(": ✅ flashed and verified in [0-9.]+ s; started dorvane-x 2\\.4\\.1\n")))
        << result.out;
    // The log names the slot as app0, the slot at offset 0x10000 that the played boot text loaded.
    EXPECT_NE(log().find("✅ Started: dorvane-x 2.4.1 from app0 ("), std::string::npos) << log();
    EXPECT_EQ(query(record(), "SELECT plan, held_before, start_check FROM flash_runs"),
              (Rows{{"provision", "blank", "started"}}));
}

// A controller that cannot take the set is refused before anything is
// written, and the record says refused.
TEST_F(LineProvision, AControllerThatCannotTakeTheSetIsRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        std::string chip, type;
        std::uint32_t word0, word6;
        std::vector<std::string> env;
        std::string outcome;
    };
    // The first two cases set one eFuse word each, as their labels name. The third answers as a
    // different chip. The fourth shrinks the fake's flash through the environment.
    const Case cases[] = {
        {"secure boot on", "ESP32", "ESP32-D0WD-V3 (revision v3.0)", 0, 1 << 5, {},
         "This controller has secure boot on: its bootloader cannot be replaced by a plain one, so it takes an app update, "
         "not a whole flash set. Nothing was written."},
        {"flash encryption on", "ESP32", "ESP32-D0WD-V3 (revision v3.0)", 1 << 20, 0, {},
         "This controller has flash encryption on: its bootloader cannot be replaced by a plain one, so it takes an app "
         "update, not a whole flash set. Nothing was written."},
        {"another chip", "ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)", 0, 0, {},
         "The flash set is built for ESP32, but the device on " + PORT + " is an ESP32-S3. Nothing was written."},
        {"too little flash", "ESP32", "ESP32-D0WD-V3 (revision v3.0)", 0, 0, {"FAKE_ESPTOOL_FLASH_SIZE=2MB"},
         "The device on " + PORT + " has 2 MB of flash, too little for this flash set (4 MB). Nothing was written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer_as(c.chip, c.type);
        fs::remove_all(cwd / "dorvane-flash-logs");
        // Overwrites the all-zero words from SetUp with the case's words, which the first session
        // then dumps.
        write_file(cwd / "efuses.bin", efuses(c.word0, c.word6));
        const ChildResult result = line({"--no-boot-check", (FIXTURES / "esp32").string()}, c.env);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find(WHO + ": ❌ " + c.outcome), std::string::npos) << result.out;
        const std::string all = fake.invocations();
        // No write_flash or erase call means the refusal came before any flash was changed.
        EXPECT_EQ(all.find("write_flash"), std::string::npos) << all;
        EXPECT_EQ(all.find("erase"), std::string::npos) << all;
        EXPECT_EQ(query(record(), "SELECT outcome, plan FROM flash_runs"), (Rows{{"refused", "provision"}}));
    }
}

// A set the station cannot write ends the program before any port is touched.
TEST_F(LineProvision, ARefusedSetEndsTheStationBeforeAnyPort) {
    // The set is copied so that its app can be deleted without touching the fixtures.
    fs::copy(FIXTURES / "esp32", cwd / "build", fs::copy_options::recursive);
    fs::remove(cwd / "build" / "dorvane-x.bin");
    const ChildResult result = line({"build"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\n❌ Flash set refused: " + (cwd / "build" / "dorvane-x.bin").string() +
                              " (app @ 0x10000) is missing. Nothing was written.\n\n");
    // Not even the first session ran, so the set is checked before any port is opened.
    EXPECT_EQ(fake.invocations(), "");
}

// Every other file of the set goes to its offset in the same session: here a
// storage image in the table's spiffs partition, as ESP-IDF's
// esptool_py_flash_to_partition adds one to flasher_args.json.
TEST_F(LineProvision, EveryOtherFileOfTheSetIsWrittenAtItsOffset) {
    fs::copy(FIXTURES / "esp32", cwd / "build", fs::copy_options::recursive);
    std::string args = read_file(cwd / "build" / "flasher_args.json");
    const std::string entry = "\"0xe000\" : \"ota_data_initial.bin\"";
    // Adds a storage.bin entry right after the otadata entry. If that entry text were not in the
    // file, find would return npos and replace would throw.
    args.replace(args.find(entry), entry.size(), entry + ",\n        \"0x290000\" : \"storage.bin\"");
    write_file(cwd / "build" / "flasher_args.json", args);
    // 0x1000 bytes, which the log states as 4096.
    const std::string storage = std::string(0x1000, '\x5A');
    write_file(cwd / "build" / "storage.bin", storage);
    const ChildResult result = line({"--no-boot-check", "build"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> made = calls();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(made[2].ends_with(" 0x10000 {set} 0x150000 {set} 0x290000 {set}")) << made[2];
    EXPECT_EQ(written_at("0x290000"), storage);
    EXPECT_NE(log().find("   storage @ 0x290000: storage.bin, 4096 bytes, SHA-256 " + sha256_hex(storage) + "\n"),
              std::string::npos)
        << log();
}

// Per-device data with a set: the controller's own NVS image goes into the
// set's nvs partition, in the same session, in address order.
TEST_F(LineProvision, PerDeviceDataGoesIntoTheSetsNvsPartition) {
    // The {mac} field is filled in per controller, so each controller gets its own NVS image.
    write_file(cwd / "template.csv", "key,type,encoding,value\nfactory,namespace,,\nmac,data,string,{mac}\n");
    const ChildResult result = line({"--device-data", "template.csv", (FIXTURES / "esp32").string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> made = calls();
    ASSERT_EQ(made.size(), 3u);
    // The NVS image at 0x9000 sits between the table and otadata, keeping the offsets ascending.
    // Without --no-boot-check, the session ends with "--after no-reset".
    EXPECT_EQ(made[2], "--port " + PORT + " --baud 921600 --before no-reset-no-sync --after no-reset write_flash -z "
                       "--flash-mode dio --flash-freq 40m --flash-size 4MB 0x1000 {set} 0x8000 {set} 0x9000 {nvs} 0xE000 {set} 0x10000 {set} 0x150000 {set}");
    // The image fills the nvs partition: 0x5000 bytes, or 20480.
    EXPECT_EQ(written_at("0x9000").size(), 0x5000u);
    EXPECT_NE(log().find("esptool checks the hash of bootloader, partition-table, nvs, otadata, app0 and app1 after writing each"),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace flash::test
