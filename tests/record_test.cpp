// The production record against real SQLite databases in temporary folders:
// the line program's rows, parallel jobs, a record that cannot be written,
// a file that is not ours, the report and the CSV, and the console's record
// only when asked for.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "full_folder.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "played_port.hpp"
#include "platform/digest.hpp"
#include "platform/interruption.hpp"
#include "plan/config.hpp"
#include "read_only_folder.hpp"
#include "record/record_place.hpp"
#include "record/record_store.hpp"
#include "run_fixture.hpp"
#include "sqlite_query.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace flash::test {
namespace {

namespace fs = std::filesystem;
// Builds esptool-like probe text in which only the port, the chip and the MAC vary. The chip type
// line (revision v3.0), the flash size (4MB) and esptool v5.3.1 are fixed, which is why every
// expected row carries v3.0, 4MB and v5.3.1.
std::string probe_answer(const std::string& port, const std::string& chip, const std::string& mac) {
    return "esptool v5.3.1\nSerial port " + port + ":\nConnecting...\nConnected to " + chip + " on " + port +
           ":\nChip type:          ESP32-D0WD-V3 (revision v3.0)\nMAC:                " + mac +
           "\n\nDetected flash size: 4MB\n";
}

// Runs the line program as a child process inside a temporary folder, with the fake esptool first
// on PATH and the ports it sees listed in a file.
class LineRecord : public ::testing::Test {
protected:
    void SetUp() override { write_file(cwd / "fw.bin", esp_image()); }

    // Writes one line per entry to the ports file. The fields are separated by "|" as
    // path|description|serial|vendor|product, and the rows below read usb_serial, usb_vendor_id
    // and usb_product_id from them. An entry with fewer fields gives empty USB columns.
    void plug(const std::vector<std::string>& entries) {
        std::string text;
        for (const auto& entry : entries) text += entry + "\n";
        write_file(cwd / "ports", text);
    }
    // --no-boot-check goes first, so no start check runs and start_check stays empty. The child's
    // environment holds only PATH and the ports file.
    ChildResult line(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {LINE_WITH_FAKE_PORTS, "--no-boot-check"});
        return run_child(arguments, cwd.path(),
                         {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                          "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()});
    }
    // The record the line program writes when no --record is given, in the log folder under the
    // working folder.
    fs::path record() const { return cwd / "dorvane-flash-logs" / "record.sqlite3"; }

    TempDir cwd;
    // Members are built in declaration order, so cwd already exists when fake is handed its path.
    FakeEsptoolControl fake{cwd.path()};
};

TEST_F(LineRecord, EveryControllerThatAnsweredGetsARowWithWhatItsRunKnew) {
    fake.rule("dump-mem /dev/ttyUSB0 * * 0", probe_answer("/dev/ttyUSB0", "ESP32", "24:0a:c4:12:34:56"));
    fake.rule("dump-mem /dev/ttyUSB1 * * 0", probe_answer("/dev/ttyUSB1", "ESP32", "24:0a:c4:9a:bc:de"));
    fake.rule("dump-mem /dev/ttyUSB2 * * 0", probe_answer("/dev/ttyUSB2", "ESP32-C3", "34:85:18:00:11:22"));
    // The probe on ttyS0 fails, so that port gets no row; only three rows are expected.
    fake.rule("dump-mem /dev/ttyS0 * * 2");                          // nothing answers: no row
    // The write on ttyUSB1 reports no hash for 0x150000, so app1 is never confirmed and that run
    // ends as verify_failed.
    fake.rule("write_flash /dev/ttyUSB1 * 0xE000 nohash-0x150000");  // app1 never confirmed
    plug({"/dev/ttyUSB0|CP2102|0001|10c4|ea60", "/dev/ttyUSB1|CP2102|0002|10c4|ea60", "/dev/ttyUSB2|CH340",
          "/dev/ttyS0"});
    const ChildResult result = line({"--once", "fw.bin"});
    // Exit status 1 because not every controller was flashed; the all-flashed run in
    // ParallelJobsEachAddTheirRow exits 0.
    EXPECT_EQ(result.status, 1) << result.out;
    // No "Not recorded" warning means every row was written.
    EXPECT_EQ(result.out.find("Not recorded"), std::string::npos) << result.out;

    // The last column is 1 when log_path ends in the port with slashes turned into underscores,
    // plus .log. For example, /dev/ttyUSB0 gives %_dev_ttyUSB0.log.
    const Rows rows = query(record(), "SELECT program, port, usb_serial, usb_vendor_id, usb_product_id, chip, revision, "
                                      "mac, flash_size, image_size, outcome, stop_reason, cause, start_check, "
                                      "tool_version, esptool_version, log_path LIKE '%' || replace(port, '/', '_') || '.log' "
                                      "FROM flash_runs ORDER BY port");
    // ttyUSB2 answered as an ESP32-C3 while the firmware is built for ESP32, so it is refused as
    // device_other_chip. Its cause holds both sentences.
    EXPECT_EQ(rows, (Rows{
                        {"line", "/dev/ttyUSB0", "0001", "10c4", "ea60", "ESP32", "v3.0", "24:0a:c4:12:34:56", "4MB",
                         "64", "flashed", "", "", "", "1.0.0", "v5.3.1", "1"},
                        {"line", "/dev/ttyUSB1", "0002", "10c4", "ea60", "ESP32", "v3.0", "24:0a:c4:9a:bc:de", "4MB",
                         "64", "failed", "verify_failed", "Verify failed for app1.", "", "1.0.0", "v5.3.1", "1"},
                        {"line", "/dev/ttyUSB2", "", "", "", "ESP32-C3", "v3.0", "34:85:18:00:11:22", "4MB", "64",
                         "refused", "device_other_chip",
                         "Firmware is built for ESP32, but the device on /dev/ttyUSB2 is an ESP32-C3. Nothing was written. "
                         "The firmware is built for another chip than the controller's. Nothing was written.",
                         "", "1.0.0", "v5.3.1", "1"},
                    }));
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // null-terminated even if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // These columns are the same on every row, so DISTINCT gives one row. The station defaults to
    // the host name, and the times must be in order and written as UTC with seconds and a Z.
    const Rows same = query(record(), "SELECT DISTINCT station, image_path, image_sha256, "
                                      "started_at <= ended_at AND ended_at LIKE '____-__-__T__:__:__Z' FROM flash_runs");
    EXPECT_EQ(same, (Rows{{host, (cwd / "fw.bin").string(), hex_digits(sha256(esp_image())), "1"}}));
}

TEST_F(LineRecord, ParallelJobsEachAddTheirRow) {
    std::vector<std::string> ports;
    // Eight ports run as eight parallel jobs. Each must add exactly one flashed row, so there are
    // 8 distinct ports and 8 rows, with none lost or doubled.
    for (int i = 0; i < 8; ++i) ports.push_back("/dev/ttyUSB" + std::to_string(i));
    plug(ports);
    const ChildResult result = line({"--once", "--jobs", "8", "fw.bin"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.find("Not recorded"), std::string::npos) << result.out;
    EXPECT_EQ(query(record(), "SELECT count(DISTINCT port), count(*) FROM flash_runs WHERE outcome = 'flashed'"),
              (Rows{{"8", "8"}}));
    // The record is kept in SQLite's WAL journal mode.
    EXPECT_EQ(query(record(), "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

// --station names this station in its own record as well, central record or not.
TEST_F(LineRecord, TheStationsNameGoesIntoItsOwnRecord) {
    plug({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    const ChildResult result = line({"--once", "--station", "bench 7", "fw.bin"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The given name replaces the host name on every row of this run.
    EXPECT_EQ(query(record(), "SELECT port, station FROM flash_runs ORDER BY port"),
              (Rows{{"/dev/ttyUSB0", "bench 7"}, {"/dev/ttyUSB1", "bench 7"}}));
}

// Another program's database, one of a newer tool, or no database at all:
// left exactly as it was, the run's verdict unchanged, and said.
TEST_F(LineRecord, AFileThatIsNotOursIsLeftAloneAndSaid) {
    plug({"/dev/ttyUSB0"});
    const fs::path foreign = cwd / "inventory.sqlite3", newer = cwd / "newer.sqlite3", text = cwd / "notes.txt";
    execute(foreign, "CREATE TABLE parts (name TEXT); INSERT INTO parts VALUES ('bolt')");
    // The record's application_id with user_version 9 makes this look like a record of a later
    // schema, and the warning quotes that 9.
    execute(newer, "PRAGMA application_id = 1146242648; PRAGMA user_version = 9; CREATE TABLE flash_runs (id INTEGER)");
    write_file(text, "a text file that happens to be named as the record\n");
    const std::pair<fs::path, std::string> cases[] = {
        {foreign, foreign.string() + " is not a Dorvane flash record; it is left as it is"},
        {newer, newer.string() + " was written by a newer version of this tool (record schema 9); it is left as it is"},
        {text, text.string() + " is not a database; it is left as it is"},
    };
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file.string());
        // The bytes are read before the run and compared after it, so any change to the file, even
        // one that leaves it readable, is caught.
        const std::string before = read_file(file);
        const ChildResult result = line({"--once", "--record", file.string(), "fw.bin"});
        // A record that cannot be written leaves the exit status at 0; only a warning line follows
        // the port's verdict.
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(result.out.find("\n✅ /dev/ttyUSB0: flashed and verified\n   ⚠️ Not recorded: " + why + "\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(read_file(file), before);
        // No -wal file may appear beside the file; SQLite creates one when a database in WAL mode
        // is opened for writing.
        EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    }
}

TEST_F(LineRecord, ARecordInAReadOnlyFolderChangesNoVerdictAndIsSaid) {
    ReadOnlyFolder folder(cwd / "read-only");
    // Skipped, with the fixture's reason, when the folder cannot be made read-only here.
    if (!folder.ready()) GTEST_SKIP() << folder.why_not();
    plug({"/dev/ttyUSB0"});
    const std::string file = (folder.path() / "record.sqlite3").string();
    const ChildResult result = line({"--once", "--record", file, "fw.bin"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The warning carries the system's error text for the failed create.
    EXPECT_NE(result.out.find("   ⚠️ Not recorded: cannot create " + file + ": Read-only file system\n"),
              std::string::npos)
        << result.out;
}

TEST_F(LineRecord, AnInterruptedRunIsRecordedAsInterrupted) {
    // The fake sleeps on the write at 0xE000, so the run is still writing when the signal comes.
    fake.rule("write_flash * * 0xE000 sleep");
    plug({"/dev/ttyUSB0"});
    Child program({LINE_WITH_FAKE_PORTS, "--no-boot-check", "--once", "fw.bin"}, cwd.path(),
                  {{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                    "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()},
                   ChildStdout::pipe, /*own_process_group=*/true});
    // Waits for the fake's "started" event, so SIGINT lands during the write and not before
    // esptool has begun.
    ASSERT_TRUE(wait_until([&] { return fake.events().find("started ") != std::string::npos; }));
    ::kill(program.pid(), SIGINT);
    // The program ends by the signal itself, yet its row is already written as interrupted with
    // this cause.
    EXPECT_EQ(program.finish().signal, SIGINT);
    EXPECT_EQ(query(record(), "SELECT outcome, cause FROM flash_runs"),
              (Rows{{"interrupted", "Interrupted: the device may be partly written. Flash it again before use."}}));
}

// Both slots verified, then a signal while it was watched starting: it is
// flashed, and only its start is unconfirmed; the station and the log say so.
TEST_F(LineRecord, ASignalDuringTheStartCheckLeavesAFlashedControllerWithItsStartUnconfirmed) {
    PlayedPort port;  // a controller that prints nothing
    ASSERT_TRUE(port.ready());
    // A described image and a flash content holding the partition table, passed to the fake
    // through FAKE_ESPTOOL_FLASH. The start check is not turned off here.
    write_file(cwd / "fw.bin", described_image());
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    plug({port.path() + "|CP2102"});
    Child program({LINE_WITH_FAKE_PORTS, "--once", "fw.bin"}, cwd.path(),
                  {{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                    "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                    "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string()},
                   ChildStdout::pipe, /*own_process_group=*/true});
    // Returns the first .log file in the log folder, or an empty string while the folder or the
    // file does not exist yet, so it can be polled.
    const auto log = [&]() -> std::string {
        if (!fs::exists(cwd / "dorvane-flash-logs")) return {};
        for (const auto& entry : fs::directory_iterator(cwd / "dorvane-flash-logs")) {
            if (entry.path().extension() == ".log") return read_file(entry.path());
        }
        return {};
    };
    // The signal is sent only once the log shows the start check has begun, that is, after both
    // slots were verified.
    ASSERT_TRUE(wait_until([&] { return log().find("🚀 Checking that it starts") != std::string::npos; }));
    ::kill(program.pid(), SIGINT);
    const ChildResult result = program.finish();
    EXPECT_EQ(result.signal, SIGINT);
    const std::string words = "flashed and verified; interrupted before its start was confirmed";
    // The summary counts it as flashed, not as interrupted; only the words on its own line mention
    // the interruption.
    EXPECT_NE(result.out.find("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n✅ " + port.path() + ": " + words + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(log().ends_with("\n❌ Interrupted: both slots are written and verified, but its start was not confirmed.\n\n"))
        << log();
    // The row keeps outcome flashed and marks start_check unconfirmed, with the interruption as
    // its cause.
    EXPECT_EQ(query(record(), "SELECT outcome, start_check, cause FROM flash_runs"),
              (Rows{{"flashed", "unconfirmed",
                     "Interrupted: both slots are written and verified, but its start was not confirmed."}}));
}

// Builds a record row whose start and end are equal. The version follows the digest: the default
// aa11bb22cc33dd44 gives 2.4.1 and any other gives 2.5.0. The default path holds a comma and
// quotes, for the CSV's quoting.
RecordRow row(const std::string& started, const std::string& mac, const std::string& outcome, const std::string& cause,
              const std::string& sha = "aa11bb22cc33dd44", const std::string& path = "/srv/fw/dorvane, \"final\".bin") {
    RecordRow r;
    r.started_at = started;
    r.ended_at = started;
    r.duration_s = "6.9";
    r.station = "bench-1";
    r.program = "line";
    r.port = "/dev/ttyUSB0";
    r.mac = mac;
    r.image_path = path;
    r.image_size = "200000";
    r.image_sha256 = sha;
    r.project = "dorvane-x";
    r.version = sha == "aa11bb22cc33dd44" ? "2.4.1" : "2.5.0";
    r.outcome = outcome;
    r.cause = cause;
    r.tool_version = "1.0.0";
    return r;
}

TEST_F(LineRecord, TheReportCountsByDayAndImageAndTheCsvQuotesWhatItMust) {
    const fs::path file = cwd / "record.sqlite3";
    {
        RecordStore store(file, /*create=*/true);
        ASSERT_TRUE(store.usable()) << store.error();
        // One row on the first day and six on the second, of which two use the other image, so the
        // report has three day-and-image groups.
        for (const RecordRow& r : {row("2026-12-15T09:00:00Z", "24:0a:c4:00:00:01", "flashed", ""),
                                   row("2026-12-16T09:00:00Z", "24:0a:c4:00:00:01", "flashed", ""),
                                   row("2026-12-16T09:05:00Z", "24:0a:c4:00:00:02", "failed", "Verify failed for app1."),
                                   row("2026-12-16T09:06:00Z", "24:0a:c4:00:00:03", "failed", "Verify failed for app1."),
                                   row("2026-12-16T09:07:00Z", "24:0a:c4:00:00:04", "refused",
                                       "This controller has no bootloader. It needs a full factory image, not an app update."),
                                   row("2026-12-16T10:00:00Z", "24:0a:c4:00:00:01", "flashed", "", "ee55ff66", "/srv/fw/next.bin"),
                                   row("2026-12-16T10:01:00Z", "24:0a:c4:00:00:05", "interrupted", "Interrupted.", "ee55ff66",
                                       "/srv/fw/next.bin")}) {
            // add returns an empty string when the row was written.
            ASSERT_EQ(store.add(r), "");
        }
    }
    const ChildResult report = run_child({LINE_WITH_FAKE_PORTS, "--report", "--record", file.string()}, cwd.path());
    EXPECT_EQ(report.status, 0) << report.err;
    // Groups by day and by image; a digest is cut to 12 hex digits (aa11bb22cc33dd44 shows as
    // aa11bb22cc33) and a shorter one like ee55ff66 shows whole. MAC 00:01 flashed once with each
    // image on each day counts 3 times, with its latest start.
    EXPECT_EQ(report.out, "Record: " + file.string() +
                              "\nAll runs: 7\n"
                              "\n2026-12-15  dorvane-x 2.4.1  sha256 aa11bb22cc33\n"
                              "  flashed 1, failed 0, refused 0, interrupted 0\n"
                              "\n2026-12-16  dorvane-x 2.4.1  sha256 aa11bb22cc33\n"
                              "  flashed 1, failed 2, refused 1, interrupted 0\n"
                              "  failures by cause:\n"
                              "    2  Verify failed for app1.\n"
                              "  refusals by cause:\n"
                              "    1  This controller has no bootloader. It needs a full factory image, not an app update.\n"
                              "\n2026-12-16  dorvane-x 2.5.0  sha256 ee55ff66\n"
                              "  flashed 1, failed 0, refused 0, interrupted 1\n"
                              "\nControllers flashed more than once (same MAC): 1\n"
                              "  24:0a:c4:00:00:01  flashed 3 times, last 2026-12-16T10:00:00Z\n");

    const fs::path csv = cwd / "runs.csv";
    // --since keeps rows from that day on, dropping the first day's single row, so 6 of 7 are
    // written.
    const ChildResult exported = run_child(
        {LINE_WITH_FAKE_PORTS, "--csv", csv.string(), "--since", "2026-12-16", "--record", file.string()}, cwd.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "6 runs written to " + csv.string() + "\n");
    const std::string text = read_file(csv);
    const std::string header =
        "started_at,ended_at,duration_s,station,program,port,usb_serial,usb_vendor_id,usb_product_id,chip,revision,mac,"
        "serial,flash_size,image_path,image_size,image_sha256,project,version,outcome,stop_reason,cause,start_check,"
        "log_path,tool_version,esptool_version,flash_encryption,secure_boot,secure_download_mode,run_id,values_file,"
        "values_line,nvs_sha256,plan,set_sha256,held_before\r\n";
    ASSERT_TRUE(text.starts_with(header)) << text;
    // Cuts the first data row, from the end of the header through its own CRLF.
    const std::string second = text.substr(header.size(), text.find("\r\n", header.size()) + 2 - header.size());
    // A field with a comma or quotes is enclosed in quotes with inner quotes doubled; fields left
    // unset stay empty between commas.
    EXPECT_EQ(second, "2026-12-16T09:00:00Z,2026-12-16T09:00:00Z,6.9,bench-1,line,/dev/ttyUSB0,,,,,,24:0a:c4:00:00:01,,,"
                      "\"/srv/fw/dorvane, \"\"final\"\".bin\",200000,aa11bb22cc33dd44,dorvane-x,2.4.1,flashed,,,,,1.0.0,,,,,,,,,,,\r\n");
    // 7 newlines means the header plus 6 rows, each ending in CRLF.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

// Texts from a USB device or an image reach a spreadsheet and a terminal:
// a cell that would be a formula stays text, and no control code reaches
// the terminal. The CSV's temporary file is made new, so a link planted in
// its place leads nowhere.
TEST_F(LineRecord, HostileTextsAreNeutralisedInTheCsvAndTheReport) {
    const fs::path file = cwd / "record.sqlite3";
    {
        RecordStore store(file, /*create=*/true);
        ASSERT_TRUE(store.usable()) << store.error();
        // The cause starts with "-" and holds an escape sequence.
        RecordRow r = row("2026-12-16T09:00:00Z", "24:0a:c4:00:00:01", "failed", "-2 \x1b[2J bad", "aa11", "/fw.bin");
        r.usb_serial = "=HYPERLINK(\"http://x\",\"y\")";
        r.project = "+cmd|' /C calc'!A0";
        // The serial, project and version start with "=", "+" and "@", and the version also holds
        // control bytes.
        r.version = "@SUM(1)\x1b]0;title\x07";
        ASSERT_EQ(store.add(r), "");
    }
    const ChildResult report = run_child({LINE_WITH_FAKE_PORTS, "--report", "--record", file.string()}, cwd.path());
    EXPECT_EQ(report.status, 0) << report.err;
    // The report writes no escape byte; control bytes appear as \x and two hex digits, while
    // leading "+" and "@" stay as they are.
    EXPECT_EQ(report.out.find('\x1b'), std::string::npos);
    EXPECT_NE(report.out.find("2026-12-16  +cmd|' /C calc'!A0 @SUM(1)\\x1b]0;title\\x07  sha256 aa11\n"), std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("    1  -2 \\x1b[2J bad\n"), std::string::npos) << report.out;

    const fs::path csv = cwd / "runs.csv";
    const fs::path precious = cwd / "precious.txt";
    write_file(precious, "keep me");
    // A link at the CSV's .part name points to another file; the export must leave that file as it
    // was.
    fs::create_symlink(precious, cwd / "runs.csv.part");
    const ChildResult exported = run_child({LINE_WITH_FAKE_PORTS, "--csv", csv.string(), "--record", file.string()}, cwd.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(read_file(precious), "keep me");
    const std::string text = read_file(csv);
    const std::string row_text = text.substr(text.find("\r\n") + 2);
    // In the CSV, cells starting with "=", "+", "-" or "@" get a leading apostrophe and control
    // bytes stay raw. The serial is also quoted for its quotes and commas.
    EXPECT_EQ(row_text, "2026-12-16T09:00:00Z,2026-12-16T09:00:00Z,6.9,bench-1,line,/dev/ttyUSB0,"
                        "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",,,,,24:0a:c4:00:00:01,,,/fw.bin,200000,aa11,"
                        "'+cmd|' /C calc'!A0,'@SUM(1)\x1b]0;title\x07,failed,,'-2 \x1b[2J bad,,,1.0.0,,,,,,,,,,,\r\n");
    // No temporary file whose name begins with .runs.csv may be left in the folder.
    for (const auto& entry : fs::directory_iterator(cwd.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".runs.csv")) << "left behind: " << entry.path();
    }
}

// A record of the first schema gains the security state's columns: its rows
// stay as they were, new rows fill them.
TEST_F(LineRecord, ARecordOfTheFirstSchemaIsMigrated) {
    const fs::path file = cwd / "old.sqlite3";
    std::string v1_columns;
    // The schema-1 table is built from the RECORD_COLUMNS entries marked since 1, so the test
    // follows the column list.
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.since == 1) v1_columns += std::string(", ") + column.name + " " + column.sqlite_type;
    }
    execute(file, "CREATE TABLE flash_runs (id INTEGER PRIMARY KEY" + v1_columns +
                      "); INSERT INTO flash_runs (started_at, ended_at, outcome, mac) VALUES "
                      "('2026-12-15T09:00:00Z', '2026-12-15T09:00:07Z', 'flashed', '24:0a:c4:00:00:01'); "
                      "PRAGMA application_id = 1146242648; PRAGMA user_version = 1;");
    {
        // Opening with create=true migrates the record to the current schema before the new row is
        // added.
        RecordStore store(file, /*create=*/true);
        ASSERT_TRUE(store.usable()) << store.error();
        RecordRow r = row("2026-12-16T09:00:00Z", "24:0a:c4:00:00:02", "refused", "This controller has flash encryption on.");
        r.flash_encryption = "on (development mode)";
        r.secure_boot = "off";
        r.secure_download_mode = "off";
        r.plan = "provision";
        ASSERT_EQ(store.add(r), "");
    }
    EXPECT_EQ(query(file, "PRAGMA user_version"), (Rows{{std::to_string(RecordStore::SCHEMA_VERSION)}}));
    // Schema 5 brought what a run wrote: an app update or a whole flash set.
    EXPECT_EQ(query(file, "SELECT plan FROM flash_runs ORDER BY id"), (Rows{{""}, {"provision"}}));
    // Schema 3 brought the claims of device values rows.
    EXPECT_EQ(query(file, "SELECT count(*) FROM device_value_claims"), (Rows{{"0"}}));
    // The old row's new columns read empty, while the new row fills them.
    EXPECT_EQ(query(file, "SELECT mac, outcome, flash_encryption, secure_boot, secure_download_mode FROM flash_runs ORDER BY id"),
              (Rows{{"24:0a:c4:00:00:01", "flashed", "", "", ""},
                    {"24:0a:c4:00:00:02", "refused", "on (development mode)", "off", "off"}}));
}

// A record of schema 4 keeps its claims and leases: each claim gains the
// MAC of its run's row (a controller flashed again finds its row), the
// record a name for its leases.
TEST_F(LineRecord, ARecordOfSchemaFourKnowsTheMacOfEachClaim) {
    const fs::path file = cwd / "four.sqlite3";
    {
        // Created at the current schema, then reshaped below to schema 4 by dropping the later
        // columns, the index and the lease_holder table.
        RecordStore store(file, /*create=*/true);
        RecordRow r = row("2026-12-16T09:00:00Z", "24:0a:c4:00:00:07", "flashed", "");
        r.run_id = "00000000-0000-4000-8000-000000000007";
        r.serial = "SN-7";
        ASSERT_EQ(store.add(r), "");
    }
    // As schema 4 had them: no MAC, no lease holder.
    execute(file, "INSERT INTO device_value_claims (serial, values_file, values_line, run_id, claimed_at, used) VALUES "
                  "('SN-7', 'values.csv', 8, '00000000-0000-4000-8000-000000000007', '2026-12-16T09:00:00Z', 1), "
                  "('SN-8', 'values.csv', 9, '00000000-0000-4000-8000-000000000008', '2026-12-16T09:01:00Z', 1); "
                  "INSERT INTO device_value_leases (serial, values_file, values_line, fields, leased_at) VALUES "
                  "('SN-9', 'values.csv', 10, '{}', '2026-12-16T09:00:00Z'); "
                  "DROP INDEX device_value_claims_mac; ALTER TABLE device_value_claims DROP COLUMN mac; "
                  "ALTER TABLE device_value_leases DROP COLUMN usable_until; "
                  "ALTER TABLE device_value_leases DROP COLUMN given_back; DROP TABLE lease_holder; "
                  "ALTER TABLE flash_runs DROP COLUMN plan; ALTER TABLE flash_runs DROP COLUMN set_sha256; "
                  "ALTER TABLE flash_runs DROP COLUMN held_before; "
                  "PRAGMA user_version = 4;");
    // Opening it again migrates it from schema 4.
    RecordStore store(file, /*create=*/true);
    ASSERT_TRUE(store.usable()) << store.error();
    EXPECT_EQ(query(file, "PRAGMA user_version"), (Rows{{std::to_string(RecordStore::SCHEMA_VERSION)}}));
    std::string error;
    // SN-7's claim gains the MAC of the row with the same run_id; SN-8's run_id has no row, so its
    // MAC stays empty.
    EXPECT_EQ(store.claimed_by("24:0a:c4:00:00:07", error), std::vector<std::string>{"SN-7"});
    EXPECT_EQ(query(file, "SELECT serial, mac FROM device_value_claims ORDER BY serial"),
              (Rows{{"SN-7", "24:0a:c4:00:00:07"}, {"SN-8", ""}}));
    // The migration gives the record a 32-character lease holder name.
    EXPECT_EQ(store.lease_holder(error).size(), 32u);
    // Its lease, confirmed by no central record since, is no run's until it is.
    EXPECT_EQ(store.unclaimed_leases(error), std::vector<std::string>{});
    // The schema-4 lease for SN-9 is kept through the migration.
    EXPECT_EQ(store.leases("values.csv", error).size(), 1u);
    EXPECT_EQ(error, "");
}

TEST_F(LineRecord, ReadingARecordThatIsMissingOrForeignFails) {
    // --report with no record fails with status 1 and does not create the file.
    const ChildResult missing = run_child({LINE_WITH_FAKE_PORTS, "--report"}, cwd.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dorvane-flash-line: there is no record at dorvane-flash-logs/record.sqlite3\n");
    EXPECT_FALSE(fs::exists(record()));
    // A --since not written as YYYY-MM-DD is a usage error with status 2.
    const ChildResult dated = run_child({LINE_WITH_FAKE_PORTS, "--report", "--since", "16.12.2026"}, cwd.path());
    EXPECT_EQ(dated.status, 2);
    EXPECT_TRUE(dated.err.starts_with("dorvane-flash-line: --since takes a date as YYYY-MM-DD, not \"16.12.2026\"\n"))
        << dated.err;
}

// The console program and the window record only when version.json asks.
class ConsoleRecord : public RunFixture {
protected:
    // XDG_STATE_HOME points into the temporary root, so user_record_path lands there; TearDown
    // unsets it before the base fixture's teardown.
    void SetUp() override {
        RunFixture::SetUp();
        ports = {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
        write_file(tool / "firmware.bin", esp_image());
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        RunFixture::TearDown();
    }
};

TEST_F(ConsoleRecord, NothingIsRecordedUnlessAskedFor) {
    const fs::path file = root / "state" / "dorvane-flash" / "record.sqlite3";
    EXPECT_EQ(user_record_path(), file);
    run();
    // Without "record" in version.json, nothing is written and not even the state folder is
    // created.
    EXPECT_EQ(record_run_if_asked(load_cfg(place), outcome, "console"), "");
    EXPECT_FALSE(fs::exists(root / "state"));

    write_file(tool / "version.json", R"({"name": "Dorvane X", "record": true})");
    run();
    EXPECT_EQ(record_run_if_asked(load_cfg(place), outcome, "console"), "");
    // With "record": true, the console run adds one row under the program name "console".
    EXPECT_EQ(query(file, "SELECT program, port, outcome FROM flash_runs"), (Rows{{"console", "/dev/ttyUSB0", "flashed"}}));
}

// Another program holds the record locked; a signal has come. The row is
// given up within a second, not after the 5 s a lock is waited for, and that
// is said.
TEST_F(ConsoleRecord, ASignalEndsTheWaitForALockedRecord) {
    const fs::path file = root / "state" / "dorvane-flash" / "record.sqlite3";
    write_file(tool / "version.json", R"({"name": "Dorvane X", "record": true})");
    run();
    ASSERT_EQ(record_run_if_asked(load_cfg(place), outcome, "console"), "");  // the record exists
    // A second connection holds an exclusive transaction, so the record cannot be written while it
    // lasts.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string why;
    std::chrono::steady_clock::duration took{};
    {
        // The test goes on after the raised SIGINT, so the signal is noted inside the guard rather
        // than ending the process.
        const InterruptionGuard guard;
        ::raise(SIGINT);
        const auto began = std::chrono::steady_clock::now();
        why = record_run_if_asked(load_cfg(place), outcome, "console");
        took = std::chrono::steady_clock::now() - began;
    }
    // The holder's lock is released before the count query below, which would otherwise meet the
    // same lock.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_LT(took, std::chrono::seconds(3));  // not the 5 s a lock is waited for
    EXPECT_EQ(why, file.string() + ": database is locked; the signal ended the wait for it");
    // Only the row from before the lock is in the record; the interrupted attempt added none.
    EXPECT_EQ(query(file, "SELECT count(*) FROM flash_runs"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace flash::test
