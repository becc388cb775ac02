// Per-device data on the production line: each controller's own NVS image
// in its one write session, from the next values row no run has taken, and
// the record of which row went where.
#include "child_process.hpp"
#include "device/nvs_image.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "platform/digest.hpp"
#include "sqlite_query.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

const std::string TEMPLATE =
    "key,type,encoding,value\n"
    "factory,namespace,,\n"
    "serial,data,string,\n"
    "mac,data,string,{mac}\n"
    "calib,data,i32,\n"
    "batch,data,u16,7\n";

std::string mac_of(int controller) { return "24:0a:c4:00:00:" + std::string(controller < 10 ? "0" : "") + std::to_string(controller); }
// Names no real port has: the start check finds nothing to open and says so.
std::string port_of(int controller) { return "/dev/ttyDORVANE" + std::to_string(controller); }

class LineDeviceData : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(cwd / "fw.bin", esp_image());
        write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
        write_file(cwd / "template.csv", TEMPLATE);
        std::string values = "serial,calib\n";
        for (int i = 1; i <= 10; ++i) values += "SN-" + std::to_string(1000 + i) + "," + std::to_string(-i) + "\n";
        write_file(cwd / "values.csv", values);
        fs::create_directories(cwd / "written");
    }
    void plug(int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i) {
            text += port_of(i) + "|CP2102\n";
            fake.rule("dump-mem " + port_of(i) + " * * 0", "Connected to ESP32 on " + port_of(i) +
                                                                 ":\nChip type:          ESP32-D0WD-V3 (revision v3.0)\n"
                                                                 "MAC:                " + mac_of(i) + "\n");
        }
        write_file(cwd / "ports", text);
    }
    ChildResult line(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), LINE_WITH_FAKE_PORTS);
        return run_child(arguments, cwd.path(),
                         {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                          "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                          "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string(),
                          "FAKE_ESPTOOL_WRITTEN=" + (cwd / "written").string()});
    }
    fs::path record() const { return cwd / "dorvane-flash-logs" / "record.sqlite3"; }
    // The image the generator makes for a serial's row on a MAC: the rows
    // as mass_mfg would give them to it.
    std::string expected_image(const std::string& serial, const std::string& mac) const {
        const int calib = -(std::stoi(serial.substr(3)) - 1000);
        const std::string rows = "key,type,encoding,value\nfactory,namespace,,\nserial,data,string," + serial +
                                 "\nmac,data,string," + mac + "\ncalib,data,i32," + std::to_string(calib) +
                                 "\nbatch,data,u16,7\n";
        return build_nvs_image(read_nvs_rows(rows).rows, 0x5000, cwd.path()).bytes;
    }
    std::string written_at(const std::string& port, const std::string& offset) const {
        std::string name = port;
        for (char& c : name) c = c == '/' ? '_' : c;
        const fs::path file = cwd / "written" / (name + "@" + offset);
        return fs::exists(file) ? read_file(file) : std::string();
    }

    TempDir cwd;
    FakeEsptoolControl fake{cwd.path()};
};

// Eight at once take eight different rows, each controller holds at 0x9000
// its row's image, in the same session as its firmware; a restart goes on
// with the rows left, and when none is left it says so once and flashes
// nothing more.
TEST_F(LineDeviceData, EveryControllerGetsItsOwnRowOnceAcrossJobsAndRestarts) {
    const std::vector<std::string> options{"--once",        "--jobs",          "8", "--device-data", "template.csv",
                                           "--device-values", "values.csv", "fw.bin"};
    plug(1, 8);
    const ChildResult first = line(options);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(first.out.starts_with(
        "Device data: nvs from template.csv, values from values.csv (10 of 10 rows left)\n")) << first.out;
    EXPECT_NE(first.out.find(port_of(1) + ": nvs @ 921600\n"), std::string::npos) << first.out;  // the live line names it

    plug(9, 3);  // two rows left for three controllers
    const ChildResult second = line(options);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.out.starts_with("Device data: nvs from template.csv, values from values.csv (2 of 10 rows left)\n"))
        << second.out;
    const std::string used_up = "No device values left in values.csv: nothing more is flashed.\n";
    EXPECT_EQ(second.out.find(used_up), second.out.rfind(used_up)) << second.out;
    EXPECT_NE(second.out.find(used_up), std::string::npos) << second.out;

    const Rows rows = query(record(), "SELECT port, mac, serial, values_line, nvs_sha256, outcome, length(run_id) "
                                      "FROM flash_runs ORDER BY port");
    ASSERT_EQ(rows.size(), 11u);
    std::set<std::string> serials;
    int refused = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(row[6], "36");  // every run has its UUID
        if (row[5] == "refused") {
            ++refused;
            EXPECT_EQ(row[2], "");
            EXPECT_EQ(written_at(row[0], "0x9000"), "");
            continue;
        }
        ASSERT_EQ(row[5], "flashed");
        EXPECT_TRUE(serials.insert(row[2]).second) << "given twice: " << row[2];
        const std::string image = written_at(row[0], "0x9000");
        EXPECT_EQ(image, expected_image(row[2], row[1]));
        EXPECT_EQ(row[3], std::to_string(std::stoi(row[2].substr(3)) - 1000 + 1));  // its line in values.csv
        EXPECT_EQ(row[4], hex_digits(sha256(image)));
    }
    EXPECT_EQ(serials.size(), 10u);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(query(record(), "SELECT count(*), sum(used) FROM device_value_claims"), (Rows{{"10", "10"}}));
    // The report's serials by MAC, as the record has them.
    const ChildResult report = line({"--report"});
    const Rows by_mac = query(record(), "SELECT mac, serial, started_at FROM flash_runs WHERE serial IS NOT NULL ORDER BY mac");
    std::string expected = "\nSerials by MAC: 10\n";
    for (const auto& row : by_mac) expected += "  " + row[0] + "  " + row[1] + "  " + row[2] + "\n";
    EXPECT_TRUE(report.out.ends_with(expected)) << report.out;

    // The session's regions, named in the log.
    const Rows log = query(record(), "SELECT log_path FROM flash_runs WHERE outcome = 'flashed' LIMIT 1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(read_file(log[0][0]).find("🚄 Plan: one esptool session; esptool checks the hash of otadata, nvs, app0 and "
                                        "app1 after writing each\n"),
              std::string::npos);
    EXPECT_NE(read_file(log[0][0]).find("⚡ Writing otadata @ 0xE000, nvs @ 0x9000, app0 @ 0x10000, app1 @ 0x150000 "
                                        "(baud 921600) ...\n"),
              std::string::npos);
}

// A row is given back only when nothing was written with it: a controller
// refused before its write returns it, one whose nvs hash failed keeps it.
TEST_F(LineDeviceData, ARowIsGivenBackOnlyWhenNothingWasWrittenWithIt) {
    plug(1, 2);
    fake.rule("write_flash " + port_of(1) + " * * mismatch-0x9000");
    write_file(cwd / "values.csv", "serial,calib\nSN-1001,-1\nSN-1002,-2\nSN-1003,-3\n");
    std::vector<Partition> small = dorvane_partitions();
    const ChildResult result =
        line({"--once", "--device-data", "template.csv", "--device-values", "values.csv", "fw.bin"});
    EXPECT_EQ(result.status, 1);
    // The row stays with the controller: its serial beside the outcome.
    const Rows kept = query(record(), "SELECT serial FROM device_value_claims WHERE mac = '" + mac_of(1) + "'");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(result.out.find(port_of(1) + " (MAC " + mac_of(1) + ", serial " + kept[0][0] + "): ❌ Verify failed for nvs."),
              std::string::npos)
        << result.out;

    // A table without the partition: refused before anything is written, its row given back.
    write_file(cwd / "flash.bin", flash_below_apps(partition_table({small.begin() + 1, small.end()})));
    plug(3, 1);
    const ChildResult refused =
        line({"--once", "--device-data", "template.csv", "--device-values", "values.csv", "fw.bin"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find(port_of(3) + " (MAC " + mac_of(3) + "): ❌ This controller's partition table has no "
                                             "data partition named nvs "
                                             "for its device data. Nothing was written."),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(query(record(), "SELECT serial, used FROM device_value_claims ORDER BY serial"),
              (Rows{{"SN-1001", "1"}, {"SN-1002", "1"}}));
}

// A controller flashed again (a retry after a false failure, rework) gets
// the row it had, and that is said with its serial and MAC; a new row only
// with --new-values.
TEST_F(LineDeviceData, AControllerFlashedAgainKeepsItsRowUnlessANewOneIsAsked) {
    const std::vector<std::string> options{"--once", "--device-data", "template.csv", "--device-values", "values.csv",
                                           "fw.bin"};
    const auto outcomes = [](const std::string& out) {
        std::map<std::string, std::string> by_port;  // the outcome line of each port
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("/dev/") && line.find(" (MAC ") == line.find(' ')) by_port[line.substr(0, line.find(' '))] = line;
        }
        return by_port;
    };
    const auto serial_of = [&](int controller) {
        const Rows rows = query(record(), "SELECT serial FROM device_value_claims WHERE mac = '" + mac_of(controller) + "'");
        return rows.size() == 1 ? rows[0][0] : std::string("(" + std::to_string(rows.size()) + " rows)");
    };
    plug(1, 2);
    fake.rule("write_flash " + port_of(1) + " * * mismatch-0x9000");  // its nvs fails its hash: the row stays with it
    const ChildResult first = line(options);
    EXPECT_EQ(first.status, 1);
    const std::string one = serial_of(1), two = serial_of(2);
    ASSERT_TRUE(one.starts_with("SN-") && two.starts_with("SN-") && one != two) << one << " " << two;
    std::map<std::string, std::string> said = outcomes(first.out);
    EXPECT_TRUE(said[port_of(1)].starts_with(port_of(1) + " (MAC " + mac_of(1) + ", serial " + one + "): ❌"))
        << first.out;
    EXPECT_TRUE(said[port_of(2)].starts_with(port_of(2) + " (MAC " + mac_of(2) + ", serial " + two + "): ✅"))
        << first.out;

    // Both again: the retry and the rework take no row.
    fake.reset();
    plug(1, 2);
    const ChildResult again = line(options);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    said = outcomes(again.out);
    for (const auto& [controller, serial] : {std::pair{1, one}, std::pair{2, two}}) {
        SCOPED_TRACE(controller);
        EXPECT_TRUE(said[port_of(controller)].starts_with(port_of(controller) + " (MAC " + mac_of(controller) + ", serial " +
                                                          serial + " again): ✅"))
            << again.out;
        EXPECT_EQ(written_at(port_of(controller), "0x9000"), expected_image(serial, mac_of(controller)));
    }
    EXPECT_EQ(query(record(), "SELECT count(*) FROM device_value_claims"), (Rows{{"2"}}));
    EXPECT_EQ(query(record(), "SELECT mac, serial FROM flash_runs WHERE id > 2 ORDER BY mac"),
              (Rows{{mac_of(1), one}, {mac_of(2), two}}));
    const Rows log = query(record(), "SELECT log_path FROM flash_runs WHERE id > 2 AND mac = '" + mac_of(1) + "'");
    ASSERT_EQ(log.size(), 1u);
    const std::string line_of_one = std::to_string(std::stoi(one.substr(3)) - 1000 + 1);
    EXPECT_NE(read_file(log[0][0]).find("🏷️ Device data: serial " + one + " again (line " + line_of_one +
                                        " of values.csv), the row MAC " + mac_of(1) +
                                        " was written with before (--new-values gives it a new one)\n"),
              std::string::npos)
        << read_file(log[0][0]);

    // Asked for: a new row, said as any new row is.
    plug(1, 1);
    std::vector<std::string> renewed = options;
    renewed.insert(renewed.begin(), "--new-values");
    const ChildResult fresh = line(renewed);
    ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    const Rows newest = query(record(), "SELECT serial, log_path FROM flash_runs ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_NE(newest[0][0], one);
    EXPECT_NE(newest[0][0], two);
    EXPECT_TRUE(outcomes(fresh.out)[port_of(1)].starts_with(port_of(1) + " (MAC " + mac_of(1) + ", serial " + newest[0][0] +
                                                            "): ✅"))
        << fresh.out;
    EXPECT_NE(read_file(newest[0][1]).find("🏷️ Device data: serial " + newest[0][0] + " (line " +
                                           std::to_string(std::stoi(newest[0][0].substr(3)) - 1000 + 1) +
                                           " of values.csv) for MAC " + mac_of(1) + "\n"),
              std::string::npos);
    EXPECT_EQ(written_at(port_of(1), "0x9000"), expected_image(newest[0][0], mac_of(1)));
}

// A template or values file the generator or mass_mfg would not take, or
// that would leave a key empty, is refused before any port is probed,
// naming the row or the column; device data needs the layout check.
TEST_F(LineDeviceData, BadFilesAreRefusedBeforeAnyControllerIsTouched) {
    plug(1, 1);
    struct Case {
        std::string values;
        std::string error;
        std::string template_file = "template.csv";
    };
    const Case cases[] = {
        {"serial,calib\nSN-1,1\nSN-2,99999999999\n",
         "dorvane-flash-line: template.csv with line 3 of values.csv (serial SN-2): line 5, key \"calib\": the value "
         "99999999999 is out of the range of i32\n"},
        {"serial,calib\nSN-1,1\nSN-1,2\n", "dorvane-flash-line: values.csv: line 3: serial SN-1 stands in an earlier row too\n"},
        {"calib\n1\n", "dorvane-flash-line: values.csv: its header names no \"serial\" column\n"},
        // Each column a key the template leaves empty, each such key a column,
        // each row a value in each: else a controller would get "" for a key.
        {"serial\nSN-1\n",
         "dorvane-flash-line: values.csv: its header has no \"name\" column, which line 4 of named.csv leaves empty\n",
         "named.csv"},
        {"serial,name,nmae\nSN-1,a,b\n", "dorvane-flash-line: values.csv: its column \"nmae\" is no key of named.csv\n",
         "named.csv"},
        {"serial,calib,batch\nSN-1,1,3\n",
         "dorvane-flash-line: values.csv: its column \"batch\" would not be used: line 6 of template.csv gives batch its "
         "own value\n"},
        {"serial,name\nSN-1,a\nSN-2,\n", "dorvane-flash-line: values.csv: line 3 has no name\n", "named.csv"},
        {"serial,name\nSN-1,a\nSN-2\n", "dorvane-flash-line: values.csv: line 3 has 1 value for 2 columns\n", "named.csv"},
        {"serial,name\nSN-1,a,b\n", "dorvane-flash-line: values.csv: line 2 has 3 values for 2 columns\n", "named.csv"},
        {"serial,name,name\nSN-1,a,b\n", "dorvane-flash-line: values.csv: its header names \"name\" twice\n",
         "named.csv"},
    };
    write_file(cwd / "named.csv", "key,type,encoding,value\nfactory,namespace,,\nserial,data,string,\nname,data,string,\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        write_file(cwd / "values.csv", c.values);
        std::vector<std::string> options{"--once", "--device-data", c.template_file, "--device-values", "values.csv", "fw.bin"};
        if (c.values.starts_with("calib")) options.insert(options.end() - 1, {"--device-key", "serial"});
        const ChildResult result = line(options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
    }
    EXPECT_EQ(fake.invocations(), "");
    // The key column may be one the template does not name, as mass_mfg's file identifier may.
    write_file(cwd / "values.csv", "id,serial,calib\nunit-1,SN-1,1\n");
    const ChildResult keyed = line({"--once", "--device-data", "template.csv", "--device-values", "values.csv",
                                    "--device-key", "id", "fw.bin"});
    EXPECT_EQ(keyed.status, 0) << keyed.out << keyed.err;
    EXPECT_EQ(query(record(), "SELECT serial FROM flash_runs"), (Rows{{"unit-1"}}));
    const ChildResult unchecked = line({"--no-boot-check", "--device-data", "template.csv", "fw.bin"});
    EXPECT_EQ(unchecked.status, 2);
    EXPECT_TRUE(unchecked.err.starts_with("dorvane-flash-line: --device-data needs the layout check, which reads where "
                                          "the data goes: drop --no-boot-check\n"))
        << unchecked.err;
}

}  // namespace
}  // namespace flash::test
