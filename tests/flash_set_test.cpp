// Flash sets as ESP-IDF's build makes them (flasher_args.json and its files)
// and as esptool merge-bin makes them, read into one set, and every refusal
// of a set before any device work, each naming the file.
#include "device/flash_set.hpp"
#include "device/merged_image.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "plan/set_check.hpp"
#include "report/output_sink.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

struct Silent final : OutputSink {
    void write(std::string_view, OutputKind) override {}
};

const fs::path FIXTURES = fs::path(TEST_FIXTURES) / "flash-sets";

class FlashSets : public ::testing::Test {
protected:
    // A copy of a fixture set that a test may change.
    fs::path copy_of(const std::string& name) {
        const fs::path to = dir / name;
        fs::copy(FIXTURES / name, to, fs::copy_options::recursive);
        return to;
    }
    void edit_json(const fs::path& set, const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json json = nlohmann::json::parse(read_file(set / "flasher_args.json"));
        change(json);
        write_file(set / "flasher_args.json", json.dump(4));
    }
    RunOutcome checked(const fs::path& path, const std::string& data_partition = {}) {
        flash::Run run({}, std::make_shared<Silent>());
        return run_and_report(run, [&] { result = check_flash_set(path.string(), data_partition); });
    }

    TempDir dir;
    CheckedSet result;
};

std::vector<std::pair<std::string, std::uint32_t>> roles_of(const FlashSet& set) {
    std::vector<std::pair<std::string, std::uint32_t>> roles;
    for (const SetFile& file : set.files) roles.emplace_back(file.role, file.offset);
    return roles;
}

TEST_F(FlashSets, EspIdfBuildsAndAMergedImageAreReadIntoTheSameParts) {
    const std::vector<std::pair<std::string, std::uint32_t>> esp32{
        {"bootloader", 0x1000}, {"partition-table", 0x8000}, {"otadata", 0xE000}, {"app", 0x10000}};
    ASSERT_EQ(checked(FIXTURES / "esp32").kind, RunOutcome::Kind::done);  // the build folder
    EXPECT_EQ(roles_of(result.set), esp32);
    EXPECT_EQ(result.set.chip, "esp32");
    EXPECT_EQ(std::string(result.chip->name), "ESP32");
    EXPECT_EQ(result.set.settings.mode, "dio");
    EXPECT_EQ(result.set.settings.freq, "40m");
    EXPECT_EQ(result.set.settings.size, "4MB");
    EXPECT_EQ(result.flash_bytes, 4u << 20);
    EXPECT_EQ(result.app0.offset, 0x10000u);
    EXPECT_EQ(result.app1.offset, 0x150000u);
    EXPECT_EQ(result.otadata.offset, 0xE000u);
    ASSERT_TRUE(result.app.description);
    EXPECT_EQ(result.app.description->project, "dorvane-x");
    std::string all;
    for (const char* file : {"bootloader/bootloader.bin", "partition_table/partition-table.bin", "ota_data_initial.bin",
                             "dorvane-x.bin"}) {
        all += read_file(FIXTURES / "esp32" / file);
    }
    EXPECT_EQ(result.digest, sha256(all));  // over the files in offset order
    const std::string app = read_file(FIXTURES / "esp32" / "dorvane-x.bin");

    // The older spelling of the table's part, and the chips whose bootloader is at 0x0.
    for (const std::string chip : {"esp32s3", "esp32c3"}) {
        SCOPED_TRACE(chip);
        ASSERT_EQ(checked(FIXTURES / chip / "flasher_args.json").kind, RunOutcome::Kind::done);
        EXPECT_EQ(roles_of(result.set), (std::vector<std::pair<std::string, std::uint32_t>>{
                                            {"bootloader", 0x0}, {"partition-table", 0x8000}, {"otadata", 0xE000}, {"app", 0x10000}}));
        EXPECT_EQ(result.set.chip, chip);
    }

    // The merged image: its bootloader by its image's length, no otadata
    // (it holds only 0xFF there), the chip and size from the bootloader.
    ASSERT_EQ(checked(FIXTURES / "merged-esp32.bin").kind, RunOutcome::Kind::done);
    EXPECT_EQ(roles_of(result.set), (std::vector<std::pair<std::string, std::uint32_t>>{
                                        {"bootloader", 0x1000}, {"partition-table", 0x8000}, {"app", 0x10000}}));
    // merge-bin wrote the set's settings into the bootloader's header (4MB, 40m).
    std::string bootloader = read_file(FIXTURES / "esp32" / "bootloader" / "bootloader.bin");
    bootloader[3] = '\x20';
    EXPECT_EQ(result.set.files[0].bytes, bootloader);
    EXPECT_EQ(result.set.files[1].bytes, read_file(FIXTURES / "esp32" / "partition_table" / "partition-table.bin"));
    EXPECT_EQ(result.set.files[2].bytes, app);
    EXPECT_EQ(result.set.chip, "esp32");
    EXPECT_EQ(result.set.settings.size, "4MB");  // what the bootloader's header says
    EXPECT_TRUE(result.set.settings.mode.empty());

    EXPECT_TRUE(names_flash_set((FIXTURES / "esp32").string()));
    EXPECT_TRUE(names_flash_set((FIXTURES / "merged-esp32.bin").string()));
    EXPECT_FALSE(names_flash_set((FIXTURES / "esp32" / "dorvane-x.bin").string()));
}

// Each refusal ends the run before any device work and names the file.
TEST_F(FlashSets, ASetThatCannotBeWrittenWholeIsRefusedNamingTheFile) {
    ImageRecipe big_app;
    big_app.size = 0x150000;
    ImageRecipe c3_app;
    c3_app.chip_id = 5;
    c3_app.segments = {{0x42000020, std::string(16, '\x11')}};
    const auto table_file = [](const fs::path& set, std::vector<Partition> partitions, bool md5 = true) {
        write_file(set / "partition_table" / "partition-table.bin", partition_table(partitions, md5));
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string message;  // after "Flash set refused: "; {set} is the set's folder
        StopReason reason = StopReason::set_refused;
        std::string data_partition = {};
    };
    const Case cases[] = {
        {"a file missing", [](const fs::path& s) { fs::remove(s / "dorvane-x.bin"); },
         "{set}/dorvane-x.bin (app @ 0x10000) is missing"},
        {"no app entry", [&](const fs::path& s) { edit_json(s, [](auto& j) { j.erase("app"); j["flash_files"].erase("0x10000"); }); },
         "{set}/flasher_args.json names no app"},
        {"encrypted", [&](const fs::path& s) { edit_json(s, [](auto& j) { j["app"]["encrypted"] = "true"; }); },
         "{set}/flasher_args.json: app is to be written encrypted, and this tool writes plain images only"},
        {"an unknown chip", [&](const fs::path& s) { edit_json(s, [](auto& j) { j["extra_esptool_args"]["chip"] = "esp8266"; }); },
         "{set}/flasher_args.json is for chip \"esp8266\", which this tool does not know"},
        {"a setting esptool does not take", [&](const fs::path& s) { edit_json(s, [](auto& j) { j["flash_settings"]["flash_mode"] = "--erase-all"; }); },
         "{set}/flasher_args.json gives flash_mode \"--erase-all\", which esptool does not take"},
        {"two files overlapping", [&](const fs::path& s) { edit_json(s, [](auto& j) {
             j["flash_files"].erase("0xe000");
             j["flash_files"]["0x8800"] = "ota_data_initial.bin";
             j["otadata"]["offset"] = "0x8800";
         }); },
         "partition_table/partition-table.bin (partition-table @ 0x8000) and ota_data_initial.bin (otadata @ 0x8800) overlap at 0x8800"},
        {"a file beyond the flash", [&](const fs::path& s) {
             write_file(s / "tail.bin", std::string(0x2000, '\x01'));
             edit_json(s, [](auto& j) { j["flash_files"]["0x3ff000"] = "tail.bin"; });
         },
         "tail.bin (tail @ 0x3FF000) ends at 0x401000, beyond the set's 4MB of flash"},
        {"a table beyond the flash", [&](const fs::path& s) { edit_json(s, [](auto& j) { j["flash_settings"]["flash_size"] = "2MB"; }); },
         "partition_table/partition-table.bin (partition-table @ 0x8000): its partition app1 at 0x150000 ends beyond the set's 2MB of flash"},
        {"a bootloader at the wrong offset", [&](const fs::path& s) { edit_json(s, [](auto& j) {
             j["flash_files"].erase("0x1000");
             j["flash_files"]["0x0"] = "bootloader/bootloader.bin";
             j["bootloader"]["offset"] = "0x0";
         }); },
         "bootloader/bootloader.bin (bootloader @ 0x0): the ESP32 starts its bootloader from 0x1000"},
        {"a bootloader for another chip", [](const fs::path& s) {
             write_file(s / "bootloader" / "bootloader.bin", read_file(FIXTURES / "esp32c3" / "bootloader" / "bootloader.bin"));
         },
         "bootloader/bootloader.bin (bootloader @ 0x1000) is built for ESP32-C3, but the set is for ESP32"},
        {"an app where the bootloader goes", [](const fs::path& s) {
             write_file(s / "bootloader" / "bootloader.bin", read_file(s / "dorvane-x.bin"));
         },
         "bootloader/bootloader.bin (bootloader @ 0x1000) is an application, not a bootloader"},
        {"a signed bootloader", [](const fs::path& s) {
             std::string bytes = read_file(s / "bootloader" / "bootloader.bin");
             bytes.resize((bytes.size() + 0xFFF) / 0x1000 * 0x1000, '\xFF');
             write_file(s / "bootloader" / "bootloader.bin", bytes + "\xE7\x02" + std::string(0xFFE, '\xFF'));
         },
         "bootloader/bootloader.bin (bootloader @ 0x1000) is signed for secure boot: this tool does not provision secure products yet",
         StopReason::set_signed_bootloader},
        {"a table without its MD5 entry", [&](const fs::path& s) { table_file(s, dorvane_partitions(), false); },
         "partition_table/partition-table.bin (partition-table @ 0x8000) is no valid partition table with its MD5 entry"},
        {"a factory app", [&](const fs::path& s) {
             auto p = dorvane_partitions();
             p.push_back({0x00, 0x00, 0x290000, 0x100000, "factory"});
             p.erase(p.begin() + 4);
             table_file(s, p);
         },
         "partition_table/partition-table.bin (partition-table @ 0x8000) has a factory app at 0x290000, which the bootloader "
         "would start instead of the OTA slots"},
        {"one OTA slot", [&](const fs::path& s) {
             auto p = dorvane_partitions();
             p.erase(p.begin() + 3);
             table_file(s, p);
         },
         "partition_table/partition-table.bin (partition-table @ 0x8000) has not the two OTA app slots ota_0 and ota_1"},
        {"no otadata", [&](const fs::path& s) {
             auto p = dorvane_partitions();
             p.erase(p.begin() + 1);
             table_file(s, p);
             edit_json(s, [](auto& j) { j.erase("otadata"); j["flash_files"].erase("0xe000"); });
         },
         "partition_table/partition-table.bin (partition-table @ 0x8000) has no otadata partition of 0x2000 bytes"},
        {"overlapping partitions", [&](const fs::path& s) {
             auto p = dorvane_partitions();
             p[3].offset = 0x140000;
             table_file(s, p);
         },
         "partition_table/partition-table.bin (partition-table @ 0x8000): its partition app1 at 0x140000 overlaps app0"},
        {"a slot too small for the app", [&](const fs::path& s) { write_file(s / "dorvane-x.bin", build_image(big_app)); },
         "dorvane-x.bin (app @ 0x10000): app0 is 0x140000 bytes, the app 0x150000"},
        {"a damaged app", [](const fs::path& s) {
             std::string app = read_file(s / "dorvane-x.bin");
             app[100] = static_cast<char>(app[100] ^ 1);
             write_file(s / "dorvane-x.bin", app);
         },
         "dorvane-x.bin (app @ 0x10000) is damaged (its checksum does not match)"},
        {"an app for another chip", [&](const fs::path& s) { write_file(s / "dorvane-x.bin", build_image(c3_app)); },
         "dorvane-x.bin (app @ 0x10000) is built for ESP32-C3, but the set is for ESP32"},
        {"no NVS partition of the device data's name", [](const fs::path&) {},
         "partition_table/partition-table.bin (partition-table @ 0x8000) has no NVS partition named calib for the device data",
         StopReason::device_no_data_partition, "calib"},
        {"a file where the device data goes", [&](const fs::path& s) {
             write_file(s / "nvs.bin", std::string(0x5000, '\x01'));
             edit_json(s, [](auto& j) { j["flash_files"]["0x9000"] = "nvs.bin"; });
         },
         "nvs.bin (nvs @ 0x9000) would take nvs, where each controller's device data goes", StopReason::set_refused, "nvs"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path set = dir / ("set" + std::to_string(++n));
        fs::copy(FIXTURES / "esp32", set, fs::copy_options::recursive);
        c.change(set);
        const RunOutcome outcome = checked(set, c.data_partition);
        std::string message = c.message;
        // The set's folder and the separator after it, as the system writes them.
        if (const auto at = message.find("{set}/"); at != std::string::npos) message.replace(at, 6, (set / "").string());
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::fatal_stop);
        EXPECT_EQ(outcome.message, "Flash set refused: " + message + ". Nothing was written.");
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

TEST_F(FlashSets, AMergedImageWithBytesNoPartTakesIsRefused) {
    std::string merged = read_file(FIXTURES / "merged-esp32.bin");
    merged[0x8D00] = '\x00';  // after the table, before the first partition
    write_file(dir / "merged.bin", merged);
    EXPECT_EQ(checked(dir / "merged.bin").message,
              "Flash set refused: " + (dir / "merged.bin").string() +
                  " holds bytes at 0x8D00 outside its bootloader, partition table and partitions. Nothing was written.");
    merged = read_file(FIXTURES / "merged-esp32.bin");
    merged.replace(0x1000, 1, "\xFF");  // no bootloader
    write_file(dir / "merged.bin", merged);
    EXPECT_EQ(checked(dir / "merged.bin").message,
              "Flash set refused: " + (dir / "merged.bin").string() +
                  " holds no bootloader at its chip's offset (0x0, 0x1000 or 0x2000). Nothing was written.");
}

}  // namespace
}  // namespace flash::test
