// Whole runs of flash::main: every output item, esptool call and pause, in order.
#include "platform/executable_lookup.hpp"
#include "platform/run_context.hpp"
#include "report/shown_text.hpp"
#include "image_builder.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace flash::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The single port FlashRun sets up; with it, discovery finds the device at its first probe.
const SerialPortInfo BRIDGE{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"};

// Expected lines for finding BRIDGE: the port list, one probe at 115200 with --chip auto flash-id,
// then the found line; each line is prefixed by its kind, out and err for printed text, run for an
// esptool call's arguments, pause and end.
Lines found_bridge() {
    return {"out| 🔎 Detected ports:",
            "out|   - /dev/ttyUSB0  (CP2102 USB to UART Bridge Controller)",
            "out| \n🧪 Probing /dev/ttyUSB0 ...",
            "run| --chip auto --port /dev/ttyUSB0 --baud 115200 flash-id",
            "out| ✅ Found ESP device on /dev/ttyUSB0\n"};
}

// The header printed once the device is found: target name, firmware as the {fw} placeholder, the
// fixed OTA layout and whether a full erase is on, then a blank line.
Lines mode_lines(const std::string& target, const std::string& erase_full = "False") {
    return {"out| 📦 Target: " + target, "out| 📄 Firmware: {fw}",
            "out| 🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=" +
                erase_full,
            "out| "};
}

// One otadata erase attempt at `baud`: the announcement, then the esptool call erasing 0x2000
// bytes at 0xE000.
Lines otadata_ok(const std::string& baud) {
    return {"out| 🧹 Erasing otadata @ 0xE000 size 0x2000 (baud " + baud + ") ...",
            "run| --port /dev/ttyUSB0 --baud " + baud + " erase_region 0xE000 0x2000"};
}

// Writes pass -z and the firmware placeholder to write_flash at `offset`.
Lines write_ok(const std::string& offset, const std::string& baud) {
    return {"out| ⚡ Flashing @ " + offset + " (baud " + baud + ") ...",
            "run| --port /dev/ttyUSB0 --baud " + baud + " write_flash -z " + offset + " {fw}"};
}

// A failed write attempt is followed by a warning and a 500 ms pause before the next rate.
Lines write_failed(const std::string& offset, const std::string& baud) {
    return concat({write_ok(offset, baud),
                   {"out| ⚠️ Flash failed at this baud, retrying lower...\n", "pause| 500ms"}});
}

// Verification always runs at 115200, whatever rate the writes used.
Lines verify(const std::string& slot, const std::string& offset) {
    return {"out| 🔍 Verifying " + slot + " @ " + offset + " (baud 115200) ...",
            "run| --port /dev/ttyUSB0 --baud 115200 verify_flash " + offset + " {fw}"};
}

// The closing lines of a run that flashed and verified both slots, ending with status ok.
Lines success() {
    return {"out| \n✅ Flash successful (both slots written + verified).",
            "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"};
}

// A fatal stop prints the message on standard error between blank lines and ends with status 1 and
// the same message.
Lines fatal(const std::string& message) {
    return {"err| \n❌ " + message + "\n", "end| fatal 1: " + message};
}

struct Case {
    const char* name;
    std::string content;
    std::string message;
};

// Each test starts with BRIDGE as the only port and an application image named firmware.bin beside
// the tool.
class FlashRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        ports = {BRIDGE};
        write_file(tool / "firmware.bin", esp_image());
    }
};

// With no configuration: the otadata erase and both writes at the first default rate 921600, then
// both verifies; app0 lives at 0x10000 and app1 at 0x150000.
TEST_F(FlashRun, DefaultsFlashBothSlotsAndVerify) {
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

// Rules read command, port, baud, offset and result. Traced: app0 fails at 921600 and 460800 and
// lands at 230400; app1 starts over at 921600, not at app0's rate, fails once and lands at 460800.
TEST_F(FlashRun, EachSlotFallsBackFromTheFirstRate) {
    fake.rule("write_flash * 921600 0x10000 1");
    fake.rule("write_flash * 460800 0x10000 1");
    fake.rule("write_flash * 921600 0x150000 1");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                    otadata_ok("921600"), write_failed("0x10000", "921600"),
                                    write_failed("0x10000", "460800"), write_ok("0x10000", "230400"),
                                    write_failed("0x150000", "921600"), write_ok("0x150000", "460800"),
                                    verify("app0", "0x10000"), verify("app1", "0x150000"), success()})));
}

// Exit status 2 is a failure like 1: app1 runs through all four rates, each with its pause, then
// the run stops before any verify.
TEST_F(FlashRun, SlotFailingAtEveryRateStopsAfterTheLastRetry) {
    fake.rule("write_flash * * 0x150000 2");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_failed("0x150000", "921600"), write_failed("0x150000", "460800"),
                                    write_failed("0x150000", "230400"), write_failed("0x150000", "115200"),
                                    fatal("Flashing failed for slot 0x150000 on all baud rates.")})));
}

// A verify failure is not retried at another rate; it ends the run at once.
TEST_F(FlashRun, VerifyFailureStopsTheRun) {
    fake.rule("verify_flash * * 0x150000 1");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), fatal("Verify failed for app1.")})));
}

// Erase retries pause 300 ms where writes pause 500 ms, and the pause follows even the last
// attempt, before the fatal line.
TEST_F(FlashRun, OtadataEraseFailingEverywhereRetriesAndPausesAfterEachAttempt) {
    fake.rule("erase_region * * * 1");
    Lines attempts;
    for (const std::string baud : {"921600", "460800", "230400", "115200"}) {
        attempts = concat({attempts, otadata_ok(baud),
                           {"out| ⚠️ otadata erase failed at this baud, retrying lower...\n", "pause| 300ms"}});
    }
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "), attempts,
                                    fatal("otadata erase failed on all baud rates.")})));
}

// 4MB is 0x400000 bytes; less 0x9000 that leaves 0x3F7000 to erase. The full erase fails at 921600
// and succeeds at 460800 with no warning or pause between, and the otadata erase then starts again
// from 921600.
TEST_F(FlashRun, FullEraseThenOtadataEraseFromTheFirstRate) {
    write_file(tool / "version.json", R"({"name": "DX", "version": "2.1", "erase": true})");
    // The bootloader and the partition table below 0x9000 stay: it erases from there to the flash's end.
    fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB"));
    fake.rule("erase_region * 921600 0x9000 1");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("DX  Version: 2.1", "True"),
                                    {"out| 🧽 Erasing FULL flash @ baud 921600 ...",
                                     "run| --port /dev/ttyUSB0 --baud 921600 erase_region 0x9000 0x3F7000",
                                     "out| 🧽 Erasing FULL flash @ baud 460800 ...",
                                     "run| --port /dev/ttyUSB0 --baud 460800 erase_region 0x9000 0x3F7000"},
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

// Without the flash's size the end of the erase is unknown: nothing is erased.
TEST_F(FlashRun, FullEraseWithoutTheFlashSizeErasesNothing) {
    // A configuration without a name shows "Dorvane", not the "Dorvane X" of a run with no
    // configuration file.
    write_file(tool / "version.json", R"({"erase": true})");
    const std::string message =
        "Cannot erase the full flash: esptool did not say how large the controller's flash is. Nothing was written.";
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane  Version: ", "True"), fatal(message)})));
}

TEST_F(FlashRun, EmptyBaudListRunsNoDeviceStepBeyondTheProbe) {
    struct Case {
        const char* config;
        Lines tail;
    };
    // "erase": 1 counts as a full erase (shown True), and with no rates that step fails first,
    // under its own message.
    const Case cases[] = {
        {R"({"baud_try": []})",
         concat({mode_lines("Dorvane  Version: "), fatal("otadata erase failed on all baud rates.")})},
        {R"({"baud_try": [], "erase": 1})",
         concat({mode_lines("Dorvane  Version: ", "True"), fatal("Erase failed on all baud rates.")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Resetting the fixture per case, as a fresh test would start.
        TearDown();
        SetUp();
        write_file(tool / "version.json", c.config);
        EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), c.tail})));
    }
}

TEST_F(FlashRun, ConfigurationNamesTheTargetAndOrdersTheRates) {
    struct Case {
        const char* config;  // nullptr: no version.json
        std::string target;
        Lines rates;
    };
    const Lines defaults{"921600", "460800", "230400", "115200"};
    // "baud" replaces only the first default rate, keeping 460800 twice; "baud_try" replaces the
    // whole list and wins over "baud", strings and numbers alike. A file with a byte-order mark,
    // or a firmware name holding a NUL, gives the no-file target "Dorvane X".
    const Case cases[] = {
        {nullptr, "Dorvane X  Version: ", defaults},
        {"{}", "Dorvane  Version: ", defaults},
        {"\xEF\xBB\xBF{\"name\": \"BOM\"}", "Dorvane X  Version: ", defaults},
        {R"({"baud": 460800})", "Dorvane  Version: ", {"460800", "460800", "230400", "115200"}},
        {R"({"baud": 115200, "name": "DX", "version": "1.2"})", "DX  Version: 1.2",
         {"115200", "460800", "230400", "115200"}},
        {R"({"baud_try": ["57600", 9600], "baud": 1})", "Dorvane  Version: ", {"57600", "9600"}},
        {R"({"name": "NUL", "firmware": "firmware.bin\u0000junk"})", "Dorvane X  Version: ", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(no file)");
        TearDown();
        SetUp();
        if (c.config) write_file(tool / "version.json", c.config);
        // Every otadata erase fails, so the printed attempts show the rate list in order.
        fake.rule("erase_region * * * 1");
        Lines attempts;
        for (const auto& baud : c.rates) {
            attempts = concat({attempts, otadata_ok(baud),
                               {"out| ⚠️ otadata erase failed at this baud, retrying lower...\n", "pause| 300ms"}});
        }
        EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines(c.target), attempts,
                                        fatal("otadata erase failed on all baud rates.")})));
    }
}

// A text rate passes through as written. Traced: the list is 460800, 460800, 230400, 115200; both
// 460800 attempts fail by the rule, 230400 succeeds, and the writes start again at 460800.
TEST_F(FlashRun, TextBaudsAndDerivedListGoToEsptoolAsWritten) {
    write_file(tool / "version.json", R"({"baud": "460800"})");
    fake.rule("erase_region * 460800 * 1");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane  Version: "),
                                    otadata_ok("460800"),
                                    {"out| ⚠️ otadata erase failed at this baud, retrying lower...\n",
                                     "pause| 300ms"},
                                    otadata_ok("460800"),
                                    {"out| ⚠️ otadata erase failed at this baud, retrying lower...\n",
                                     "pause| 300ms"},
                                    otadata_ok("230400"), write_ok("0x10000", "460800"),
                                    write_ok("0x150000", "460800"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

TEST_F(FlashRun, RatesEsptoolCouldReadAsSomethingElseFailWithoutStartingIt) {
    write_file(tool / "version.json",
               R"({"erase": true, "baud_try": ["@/some/file", "-5", "", " 115200", "1e6", 0, -5, "0000",
                   "12345678901", 9600, "0115200"]})");
    // 16MB is 0x1000000 bytes; less 0x9000 that gives the 0xFF7000 the full erase covers.
    fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "16MB"));
    // Only the full erase at 0115200 succeeds; every other erase, the otadata ones included,
    // fails.
    fake.rule("erase_region * 0115200 0x9000 0");
    fake.rule("erase_region * * * 1");
    const Lines rates{"@/some/file", "-5", "", " 115200", "1e6", "0", "-5", "0000", "12345678901", "9600", "0115200"};
    // Only these two rates reach esptool; for the rest the announcement is printed but no run line
    // follows.
    auto started = [](const std::string& baud) { return baud == "9600" || baud == "0115200"; };
    Lines full_erase, otadata;
    for (const auto& baud : rates) {
        full_erase.push_back("out| 🧽 Erasing FULL flash @ baud " + baud + " ...");
        if (started(baud)) full_erase.push_back("run| --port /dev/ttyUSB0 --baud " + baud + " erase_region 0x9000 0xFF7000");
        Lines attempt = otadata_ok(baud);
        // A refused rate still prints its announcement, warning and pause in the otadata loop;
        // only the run line is dropped.
        if (!started(baud)) attempt.pop_back();
        otadata = concat({otadata, attempt,
                          {"out| ⚠️ otadata erase failed at this baud, retrying lower...\n", "pause| 300ms"}});
    }
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane  Version: ", "True"), full_erase,
                                    otadata, fatal("otadata erase failed on all baud rates.")})));
}

TEST_F(FlashRun, ConfigurationThatCannotBeReadLikeAFileGivesTheDefaults) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows makes no named pipe in a folder";
#else
    // The named pipe has no writer, so the run must get the defaults without hanging on it.
    ASSERT_EQ(::mkfifo((tool / "version.json").c_str(), 0600), 0);  // would block a plain open
#endif
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

TEST_F(FlashRun, ConfigurationValuesOfOtherTypesShowAsJson) {
    // A non-string name shows as compact JSON and a numeric version as its digits; the string
    // "false" gives erase_full False and no full erase.
    write_file(tool / "version.json", R"({"name": ["D", 1], "version": 3, "erase": "false"})");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines(R"(["D",1]  Version: 3)"),
                                    otadata_ok("921600"), write_ok("0x10000", "921600"),
                                    write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

TEST_F(FlashRun, PackagedModeUsesTheBundledUtilityAndResourceConfiguration) {
    // In packaged mode the configuration comes from res: the broken file beside the tool causes no
    // error, and the single rate 115200 serves every step.
    use_packaged_mode();
    write_file(tool / "version.json", "{ not json");
    write_file(res / "version.json", R"({"name": "Res", "baud_try": [115200]})");
    EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Res  Version: "),
                                    otadata_ok("115200"), write_ok("0x10000", "115200"),
                                    write_ok("0x150000", "115200"), verify("app0", "0x10000"),
                                    verify("app1", "0x150000"), success()})));
}

// ---- port discovery ----

class PortDiscovery : public FlashRun {
protected:
    // Probes always use --chip auto at 115200.
    static Lines probe(const std::string& dev) {
        return {"out| \n🧪 Probing " + dev + " ...", "run| --chip auto --port " + dev + " --baud 115200 flash-id"};
    }
    static Lines listed(const Lines& items) {
        return concat({{"out| 🔎 Detected ports:"}, items});
    }
};

// ttyA and cu.USBSERIAL-1 are probed first, then all three ports in listed order, so those two are
// probed twice: five probes before the fatal line.
TEST_F(PortDiscovery, BridgesFirstThenEveryPortInOrder) {
    ports = {{"/dev/ttyC", "Some modem"}, {"/dev/ttyA", "Silicon Labs CP2102"}, {"/dev/cu.USBSERIAL-1", ""}};
    fake.rule("flash-id * * * 1");
    EXPECT_EQ(run(), concat({banner(),
                             listed({"out|   - /dev/ttyC  (Some modem)", "out|   - /dev/ttyA  (Silicon Labs CP2102)",
                                     "out|   - /dev/cu.USBSERIAL-1  ()"}),
                             probe("/dev/ttyA"), probe("/dev/cu.USBSERIAL-1"), probe("/dev/ttyC"),
                             probe("/dev/ttyA"), probe("/dev/cu.USBSERIAL-1"),
                             fatal("No ESP device found on detected ports.")}));
}

TEST_F(PortDiscovery, ProbeKilledBySignalCountsAsFailedAndTheSearchGoesOn) {
    ports = {{"/dev/ttyA", "USB to UART"}, {"/dev/slab0", "plain"}};
    // A probe ended by a signal counts as not found: ttyA is probed in both passes before slab0
    // answers.
    fake.rule("flash-id /dev/ttyA * * signal");
    fake.rule("erase_region * * * 1");
    // One rate, so the failing otadata erase ends the run after a single attempt.
    write_file(tool / "version.json", R"({"baud_try": [115200]})");
    EXPECT_EQ(run(), expand(concat({banner(),
                                    listed({"out|   - /dev/ttyA  (USB to UART)", "out|   - /dev/slab0  (plain)"}),
                                    probe("/dev/ttyA"), probe("/dev/ttyA"), probe("/dev/slab0"),
                                    {"out| ✅ Found ESP device on /dev/slab0\n"},
                                    mode_lines("Dorvane  Version: "),
                                    {"out| 🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 115200) ...",
                                     "run| --port /dev/slab0 --baud 115200 erase_region 0xE000 0x2000",
                                     "out| ⚠️ otadata erase failed at this baud, retrying lower...\n", "pause| 300ms"},
                                    fatal("otadata erase failed on all baud rates.")})));
}

TEST_F(PortDiscovery, NoPortsStopsBeforeAnyProbe) {
    ports = {};
    EXPECT_EQ(run(), concat({banner(), fatal("No serial ports detected. Plug Dorvane X via USB data cable.")}));
}

// An exception leaves as an end line naming its type and message, with no fatal text on standard
// error.
TEST_F(PortDiscovery, EnumerationFailureLeavesAsAnOrdinaryError) {
    list_ports = []() -> std::vector<SerialPortInfo> { throw std::runtime_error("enumeration broke"); };
    EXPECT_EQ(run(), concat({banner(), {"end| Unexpected error (std::runtime_error): enumeration broke"}}));
}

// ---- image and utility checks before any device work ----

TEST_F(FlashRun, ImageProblemsStopBeforeAnyPortIsListed) {
    struct FileCase {
        const char* name;
        std::string content;  // empty name of a folder when is_folder
        bool is_folder;
        std::string message;
    };
    // 0x140001 is 1310721 bytes, one over the largest slot image of 0x140000; none of these cases
    // reaches the port list.
    const FileCase cases[] = {
        {"folder.bin", "", true, "Firmware is not a file: " + (tool / "folder.bin").string()},
        {"empty.bin", "", false, "Firmware is empty: " + (tool / "empty.bin").string()},
        {"big.bin", esp_image(0x140001), false,
         "Firmware too large for an app slot: 1310721 bytes (at most 1310720)."},
        {"text.bin", "hello", false, "Firmware is not an ESP application image: " + (tool / "text.bin").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.is_folder) {
            fs::create_directories(tool / c.name);
        } else {
            write_file(tool / c.name, c.content);
        }
        // Each case's file is named as the firmware in the configuration, so firmware.bin is not
        // the one checked.
        write_file(tool / "version.json", std::string(R"({"firmware": ")") + c.name + "\"}");
        EXPECT_EQ(run(), expand(concat({banner(), fatal(c.message)})));
    }
}

TEST_F(FlashRun, DamagedOrWrongKindsOfImageStopBeforeAnyPortIsListed) {
    ImageRecipe ram_only;
    ram_only.segments = {{0x40080000, std::string(8, '\x02')}};
    // 64 KB of 0xFF with the given bytes at 0x8000, then an application at 0x10000: recognised as
    // whole-flash.
    std::string merged(0x10000, '\xFF');
    merged.replace(0x8000, 8, std::string("\xAA\x50\x00\x00\x00\x00\x01\x00", 8));
    const std::string good = esp_image();
    // esp_image has one segment, so a 40-byte cut is reported as ending inside segment 1 of 1.
    const Case cases[] = {
        {"cut.bin", good.substr(0, 40), "Firmware is damaged (it ends inside segment 1 of 1): " + (tool / "cut.bin").string()},
        {"merged.bin", merged + good,
         "Firmware is a whole-flash image (bootloader, partition table and application), not an application "
         "image: " + (tool / "merged.bin").string()},
        {"boot.bin", build_image(ram_only),
         "Firmware is a bootloader or a RAM-only program, not an application image: " + (tool / "boot.bin").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tool / c.name, c.content);
        write_file(tool / "version.json", std::string(R"({"firmware": ")") + c.name + "\"}");
        EXPECT_EQ(run(), expand(concat({banner(), fatal(c.message)})));
        TearDown();
        SetUp();
    }
}

// esptool reads the file by its path at every step: a file replaced after
// its check ends the run before esptool is handed the new bytes.
TEST_F(FlashRun, ImageReplacedAfterItsCheckIsNeverHandedToEsptool) {
    const std::string changed = "Firmware changed while flashing: {fw}. Flash it again.\n";
    const std::string unwritten = changed + "Stopped before anything was written to the device.";
    const std::string partly = changed + "Stopped: the device may be partly written. Flash it again before use.";
    // Each case replaces the file right after a given output item; the run must notice before its
    // next esptool call. A change before the otadata erase reports nothing written, a later one
    // warns the device may be partly written.
    struct Case {
        const char* replaced_after;
        Lines after_it;
    };
    const Case cases[] = {
        {"📦 Target", concat({mode_lines("Dorvane X  Version: "), fatal(unwritten)})},
        {"⚡ Flashing @ 0x150000",
         concat({mode_lines("Dorvane X  Version: "), otadata_ok("921600"), write_ok("0x10000", "921600"),
                 {"out| ⚡ Flashing @ 0x150000 (baud 921600) ..."}, fatal(partly)})},
        {"🔍 Verifying app1",
         concat({mode_lines("Dorvane X  Version: "), otadata_ok("921600"), write_ok("0x10000", "921600"),
                 write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                 {"out| 🔍 Verifying app1 @ 0x150000 (baud 115200) ..."}, fatal(partly)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replaced_after);
        // Only the fake's rules and the transcript are cleared between cases, and the image is
        // written afresh.
        fake.reset();
        transcript->clear();
        write_file(tool / "firmware.bin", esp_image());
        // Same size, other bytes: as a sync tool replaces a file.
        transcript->after_item(c.replaced_after, [&] {
            std::string other = esp_image();
            // Flipping the last byte keeps the size the same.
            other[other.size() - 1] = static_cast<char>(other.back() ^ 1);
            write_file(tool / "firmware.bin", other);
        });
        EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), c.after_it})));
        // The outcome's reason tells this stop apart from other fatal stops.
        EXPECT_EQ(outcome.reason, StopReason::firmware_changed);
    }
}

TEST_F(FlashRun, LargestImageThatFitsTheSlotIsAccepted) {
    // 0x140000 bytes, exactly the slot limit from the too-large case, still runs to the end.
    write_file(tool / "firmware.bin", esp_image(0x140000));
    EXPECT_EQ(run().back(), "end| ok");
}

TEST_F(FlashRun, MissingUtilityIsNamedInsteadOfBlamingTheDevice) {
    {
        // With the search path set to the test root, esptool cannot be found; the braces end that
        // path before the second case.
        ScopedSearchPath empty_path(root.path().string());
        EXPECT_EQ(run(), concat({banner(), fatal("Flashing utility not found: esptool (on the search path)")}));
    }
    TearDown();
    SetUp();
    fs::create_directories(res);
    // The packaged run looks for the utility in res, which holds none: the message names the full
    // path expected there.
    place = RunContext{true, tool, res};
    EXPECT_EQ(run(), concat({banner(), fatal("Flashing utility not found: " + executable_in(res, "esptool"))}));
}

// ---- the device checked against the image before the first erase ----

TEST_F(FlashRun, DeviceThatCannotRunTheImageIsRefusedBeforeTheFirstErase) {
    // min_revision 301 reads as v3.1 and max 199 as v1.99; a maximum of 0 with legacy minimum 3
    // gives v3.0 or later, with no upper bound in the message.
    ImageRecipe needs_v3_1;
    needs_v3_1.min_revision = 301;
    ImageRecipe up_to_v1_99;
    up_to_v1_99.max_revision = 199;
    ImageRecipe legacy_v3;
    legacy_v3.max_revision = 0;
    legacy_v3.legacy_min_revision = 3;
    ImageRecipe large;
    // 0xB0001 bytes at 0x150000 end at 0x200001, one byte past a 2 MB flash of 0x200000.
    large.size = 0xB0001;
    const std::string esp32_v3 = "ESP32-D0WD-V3 (revision v3.0)";
    struct DeviceCase {
        const char* what;
        std::string image;
        std::string probe;
        std::string message;
    };
    const DeviceCase cases[] = {
        {"another chip", esp_image(), probe_answer("ESP32-C3", "ESP32-C3 (QFN32) (revision v0.4)", "4MB"),
         "Firmware is built for ESP32, but the device on /dev/ttyUSB0 is an ESP32-C3. Nothing was written."},
        {"revision below the range", build_image(needs_v3_1), probe_answer("ESP32", esp32_v3, "4MB"),
         "Firmware needs chip revision v3.1 or later, but the device on /dev/ttyUSB0 is revision v3.0. Nothing "
         "was written."},
        {"revision above the range", build_image(up_to_v1_99), probe_answer("ESP32", esp32_v3, "4MB"),
         "Firmware needs chip revision v0.0 to v1.99, but the device on /dev/ttyUSB0 is revision v3.0. Nothing "
         "was written."},
        {"legacy minimum revision", build_image(legacy_v3),
         probe_answer("ESP32", "ESP32-D0WD (revision v1.0)", "4MB"),
         "Firmware needs chip revision v3.0 or later, but the device on /dev/ttyUSB0 is revision v1.0. Nothing "
         "was written."},
        {"second slot beyond a 2 MB flash", build_image(large), probe_answer("ESP32", esp32_v3, "2MB"),
         "The device on /dev/ttyUSB0 has 2 MB of flash, too little for this firmware in both slots (the second "
         "would end at 0x200001). Nothing was written."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(tool / "firmware.bin", c.image);
        fake.rule("flash-id * * * 0", c.probe);
        // Each refusal comes after the header but before the otadata erase, so nothing reaches the
        // device.
        EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                        fatal(c.message)})));
        TearDown();
        SetUp();
    }
}

TEST_F(FlashRun, ProbeAnswerThatFitsOrSaysNothingLeavesTheRunAsItWas) {
    ImageRecipe large;
    large.size = 0xB0000;  // app1 ends exactly at 2 MB
    // The last answer lacks the lines the check reads, so the check is skipped rather than
    // failing.
    const std::pair<std::string, std::string> cases[] = {
        {esp_image(), probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB")},
        {build_image(large), probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "2MB")},
        {esp_image(), "another utility's answer\nChip is ESP32-C3 (revision v0.4)\n"},
    };
    for (const auto& [image, probe] : cases) {
        SCOPED_TRACE(probe);
        write_file(tool / "firmware.bin", image);
        fake.rule("flash-id * * * 0", probe);
        EXPECT_EQ(run(), expand(concat({banner(), found_bridge(), mode_lines("Dorvane X  Version: "),
                                        otadata_ok("921600"), write_ok("0x10000", "921600"),
                                        write_ok("0x150000", "921600"), verify("app0", "0x10000"),
                                        verify("app1", "0x150000"), success()})));
        TearDown();
        SetUp();
    }
}

// ---- texts from outside never drive the terminal ----

TEST_F(FlashRun, ControlCharactersFromOutsideAreShownEscapedAndGoToEsptoolUnchanged) {
    // Escape sequences, a newline, DEL and a C1 byte go into port names, descriptions, the
    // configuration and the firmware's file name.
    const std::string port = "/dev/ttyUSB0\x1b[8m";
    ports = {{port, "CP2102 USB to UART\x1b[8m"}, {"/dev/ttyS1", "x\n✅ Found ESP device on /dev/ttyS1\xc2\x9b"}};
    write_file(tool / "fw\x7f.bin", esp_image());
    write_file(tool / "version.json", R"({"name": "Dorvane\u001b]0;owned\u0007", "version": "1.0\r", )"
                                      R"("firmware": "fw\u007f.bin"})");
    // Our lines show the port escaped; esptool gets it as it is.
    Lines expected = concat({banner(), found_bridge(), mode_lines("Dorvane\\x1b]0;owned\\x07  Version: 1.0\\r"),
                             otadata_ok("921600"), write_ok("0x10000", "921600"), write_ok("0x150000", "921600"),
                             verify("app0", "0x10000"), verify("app1", "0x150000"), success()});
    // Printed lines show the port escaped; run lines carry the raw bytes as esptool receives them;
    // 12 is the length of /dev/ttyUSB0.
    for (auto& line : expected) {
        const bool ours = line.starts_with("out| ");
        for (auto at = line.find("/dev/ttyUSB0"); at != std::string::npos; at = line.find("/dev/ttyUSB0", at + 1)) {
            line.replace(at, 12, ours ? "/dev/ttyUSB0\\x1b[8m" : port);
        }
    }
    const auto listed = std::find(expected.begin(), expected.end(),
                                  "out|   - /dev/ttyUSB0\\x1b[8m  (CP2102 USB to UART Bridge Controller)");
    ASSERT_NE(listed, expected.end());
    *listed = "out|   - /dev/ttyUSB0\\x1b[8m  (CP2102 USB to UART\\x1b[8m)";
    // ttyS1 is listed with its newline and C1 byte escaped but never probed, as ttyUSB0 answers
    // first.
    expected.insert(listed + 1, "out|   - /dev/ttyS1  (x\\n✅ Found ESP device on /dev/ttyS1\\u009b)");
    for (auto& line : expected) {
        if (line.find("{fw}") == std::string::npos) continue;
        // The firmware path likewise: escaped in printed lines, raw in esptool's arguments.
        line.replace(line.find("{fw}"), 4, line.starts_with("out| ") ? (tool / "fw\\x7f.bin").string()
                                                                      : (tool / "fw\x7f.bin").string());
    }
    EXPECT_EQ(run(), expand(expected));
}

TEST(ShownText, EscapesEveryControlCharacterAndNothingElse) {
    EXPECT_EQ(shown_text("plain ✅ émoji / path\\x"), "plain ✅ émoji / path\\x");
    // The explicit length of 13 keeps the embedded NUL; tab, newline and CR get short escapes,
    // other C0 bytes and DEL hex ones.
    EXPECT_EQ(shown_text(std::string("a\0b\x01\t\n\r\x1b[0m\x1f\x7f", 13)), "a\\x00b\\x01\\t\\n\\r\\x1b[0m\\x1f\\x7f");
    EXPECT_EQ(shown_text("\xc2\x80\xc2\x9f\xc2\xa0"), "\\u0080\\u009f\xc2\xa0");  // C1 escaped, NBSP kept
}

// ---- which image: override, command line, configuration ----

class ImageChoice : public FlashRun {
protected:
    void SetUp() override {
        FlashRun::SetUp();
        old_cwd_ = fs::current_path();
        // Running from the test root lets relative firmware paths resolve there.
        fs::current_path(root.path());
    }
    void TearDown() override {
        // The old directory is restored before the base tear-down.
        fs::current_path(old_cwd_);
        FlashRun::TearDown();
    }
    Lines head_up_to_firmware_line(const std::string& fw) {
        // The first ten run lines: banner, discovery and the first two header lines.
        return concat({banner(), found_bridge(), {"out| 📦 Target: Dorvane X  Version: ", "out| 📄 Firmware: " + fw}});
    }

private:
    fs::path old_cwd_;
};

TEST_F(ImageChoice, WhichImageARunUses) {
    write_file(root / "other.bin", esp_image());
    write_file(root / "sub" / "x", "");
    struct Case {
        std::optional<std::string> override_;
        Lines command_line;
        std::string shown;
    };
    const std::string other = (root / "other.bin").string();
    // Traced: a non-empty override wins over the command line; an empty override gives
    // firmware.bin beside the tool even with an argument; an empty argument is ignored and only
    // the first argument counts. Paths fold by text, so sub/./..//other.bin names root/other.bin.
    const Case cases[] = {
        {std::nullopt, {}, (tool / "firmware.bin").string()},
        {std::nullopt, {"other.bin", "ignored.bin"}, other},
        {std::nullopt, {""}, (tool / "firmware.bin").string()},
        {std::string(""), {"other.bin"}, (tool / "firmware.bin").string()},
        {std::string("sub/./..//other.bin"), {"ignored.bin"}, other},
        {root.path().string() + "//sub/./../other.bin", {}, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override_.value_or("(none)") + " / " + (c.command_line.empty() ? "" : c.command_line[0]));
        TearDown();
        SetUp();
        Lines lines = run(c.override_, c.command_line);
        // ASSERT ends the case before the slice below could run past a short result.
        ASSERT_GE(lines.size(), 10u);
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 10), head_up_to_firmware_line(c.shown));
        EXPECT_EQ(lines.back(), "end| ok");
    }
}

TEST_F(ImageChoice, MissingImagesStopBeforeDiscovery) {
    struct Case {
        std::optional<std::string> override_;
        Lines command_line;
        const char* config;
        std::string message;
    };
    // An argument starting with - is taken as a path, not an option. A missing override is named
    // as given, unfolded; an existing folder is named folded, trailing separator dropped; a
    // configured file missing in both places lists both.
    const Case cases[] = {
        {std::nullopt, {"-x"}, nullptr, "Selected firmware not found: -x"},
        {std::string("gone/../nothing.bin"), {}, nullptr, "Selected firmware not found: gone/../nothing.bin"},
        {std::string("sub/"), {}, nullptr, "Firmware is not a file: " + (root / "sub").string()},
        {std::nullopt, {}, R"({"firmware": "custom.bin"})",
         "Firmware not found.\nExpected either:\n- " + (tool / "custom.bin").string() + "\n- or bundled custom.bin\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        fs::create_directories(root / "sub");
        if (c.config) write_file(tool / "version.json", c.config);
        EXPECT_EQ(run(c.override_, c.command_line), expand(concat({banner(), fatal(c.message)})));
    }
}

TEST_F(ImageChoice, BundledImageServesWhenNoneLiesBesideTheTool) {
    use_packaged_mode();
    // With no image beside the tool, the packaged run takes the one in res.
    fs::remove(tool / "firmware.bin");
    write_file(res / "firmware.bin", esp_image());
    Lines lines = run();
    EXPECT_EQ(lines.at(9), "out| 📄 Firmware: " + (res / "firmware.bin").string());
    EXPECT_EQ(lines.back(), "end| ok");
}

}  // namespace
}  // namespace flash::test
