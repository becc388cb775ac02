// The central record against a real PostgreSQL server the tests start and
// stop: stations sending at once, an outage, a replay, roles and passwords
// that do not let them in, databases that are not the tool's.
#include "central/central_store.hpp"
#include "central/central_url.hpp"
#include "central/outbox_sender.hpp"
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "platform/digest.hpp"
#include "postgres_server.hpp"
#include "record/record_store.hpp"
#include "sqlite_query.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CentralUrl, IsShownWithoutItsPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://line:s3cret@db.factory/record", "postgresql://line@db.factory/record"},
        {"postgresql://line:p%40ss@db/record?sslmode=require", "postgresql://line@db/record?sslmode=require"},
        {"postgresql://line@db/record?password=s3cret&sslmode=require", "postgresql://line@db/record?sslmode=require"},
        {"host=db dbname=record password='a b' user=line", "host=db dbname=record user=line"},
        {"host=db password=s3cret", "host=db"},
        {"postgresql:///record", "postgresql:///record"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_password(url), shown) << url;
}

RecordRow run_row(const std::string& run_id, const std::string& mac) {
    RecordRow row;
    row.started_at = "2026-12-17T09:00:00Z";
    row.ended_at = "2026-12-17T09:00:07Z";
    row.duration_s = "7.0";
    row.station = "host";
    row.program = "line";
    row.port = "/dev/ttyUSB0";
    row.mac = mac;
    row.image_size = "200000";
    row.outcome = "flashed";
    row.run_id = run_id;
    return row;
}

std::string run_id(int station, int run) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%04d%08d", station, run);
    return text;
}

class CentralRecord : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.error().empty()) GTEST_FAIL() << server.error();
    }
    // A station's local record with `count` runs waiting.
    fs::path local_record(int station, int count, int first = 0) {
        const fs::path file = cwd / ("station" + std::to_string(station) + ".sqlite3");
        RecordStore store(file, /*create=*/true);
        EXPECT_TRUE(store.usable()) << store.error();
        for (int i = first; i < first + count; ++i) EXPECT_EQ(store.add(run_row(run_id(station, i), "24:0a:c4:00:00:01")), "");
        return file;
    }
    std::unique_ptr<OutboxSender> sender(const fs::path& record, const std::string& url, const std::string& station) {
        OutboxSender::Settings settings;
        settings.record = record;
        settings.url = url;
        settings.station = station;
        settings.first_pause = 100ms;
        settings.longest_pause = 400ms;
        settings.poll = 100ms;
        return std::make_unique<OutboxSender>(settings, [this](const std::string& text) {
            const std::lock_guard lock(told_mutex);
            told.push_back(text);
        });
    }
    long central_rows(const std::string& where = "true") {
        return std::atol(server.sql("SELECT count(*) FROM flash_runs WHERE " + where).c_str());
    }
    long waiting(const fs::path& record) {
        std::string error;
        return RecordStore(record, false).waiting_count(error);
    }
    std::vector<std::string> told_so_far() {
        const std::lock_guard lock(told_mutex);
        return told;
    }

    PostgresServer server;
    TempDir cwd;
    std::mutex told_mutex;
    std::vector<std::string> told;
};

// Two stations at once give one row per run, each with its station's name;
// the same rows sent again add nothing.
TEST_F(CentralRecord, TwoStationsAtOnceGiveOneRowPerRunAndAReplayAddsNothing) {
    const fs::path a = local_record(1, 700), b = local_record(2, 700);
    {
        const auto first = sender(a, server.url(), "bench-a");
        const auto second = sender(b, server.url(), "bench-b");
        ASSERT_TRUE(wait_until([&] { return waiting(a) == 0 && waiting(b) == 0; }, 30s));
    }
    EXPECT_EQ(central_rows(), 1400);
    EXPECT_EQ(central_rows("station = 'bench-a'"), 700);
    EXPECT_EQ(server.sql("SELECT count(DISTINCT run_id) FROM flash_runs"), "1400");
    EXPECT_EQ(server.sql("SELECT pg_typeof(started_at)::text || ' ' || pg_typeof(image_size)::text FROM flash_runs LIMIT 1"),
              "timestamp with time zone bigint");

    execute(a, "UPDATE flash_runs SET central_sent_at = NULL");  // as if the marks were lost
    {
        const auto again = sender(a, server.url(), "bench-a");
        ASSERT_TRUE(wait_until([&] { return waiting(a) == 0; }, 30s));
    }
    EXPECT_EQ(central_rows(), 1400);
    EXPECT_EQ(told_so_far(), std::vector<std::string>{});
}

// The server stopped while a station runs: said once, the rows wait; started
// again: every row arrives once, and that is said.
TEST_F(CentralRecord, AnOutageLosesNothingAndDoublesNothing) {
    const fs::path record = local_record(1, 3);
    const auto station = sender(record, server.url(), "bench-a");
    ASSERT_TRUE(wait_until([&] { return waiting(record) == 0; }, 20s));
    ASSERT_TRUE(server.stop());
    local_record(1, 5, 3);
    ASSERT_TRUE(wait_until([&] { return !told_so_far().empty(); }, 20s));
    const std::string unreachable = told_so_far().front();
    // Its connection cut, or none made: either way the reason, once.
    EXPECT_TRUE(unreachable.starts_with("Central record unreachable: " + server.url() + ": cannot ")) << unreachable;
    EXPECT_TRUE(unreachable.ends_with("; 5 runs waiting")) << unreachable;
    ::usleep(600 * 1000);  // retried meanwhile, and not said again
    EXPECT_EQ(told_so_far().size(), 1u);
    EXPECT_EQ(waiting(record), 5);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_until([&] { return told_so_far().size() == 2; }, 20s));
    EXPECT_EQ(told_so_far().back(), "Central record reachable again: 5 waiting runs sent");
    EXPECT_EQ(central_rows(), 8);
    EXPECT_EQ(server.sql("SELECT count(DISTINCT run_id) FROM flash_runs"), "8");
}

// A role that may only read, and a wrong password: said (never the
// password), the rows keep waiting.
TEST_F(CentralRecord, ARoleThatMayNotInsertAndAWrongPasswordAreSaidAndTheRowsWait) {
    { CentralStore made(server.url()); ASSERT_TRUE(made.usable()) << made.error(); }
    ASSERT_EQ(server.sql("CREATE ROLE reader LOGIN PASSWORD 'readpass'; GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader;"), "");
    const fs::path record = local_record(1, 3);
    {
        const auto reading = sender(record, server.url("reader", "readpass"), "bench-a");
        ASSERT_TRUE(wait_until([&] { return !told_so_far().empty(); }, 20s));
    }
    EXPECT_EQ(told_so_far().front(), "Central record unreachable: " + server.url("reader") +
                                         ": cannot add the runs: ERROR:  permission denied for table flash_runs; 3 runs waiting");
    EXPECT_EQ(waiting(record), 3);

    told.clear();
    {
        const auto wrong = sender(record, server.url("reader", "not-the-password"), "bench-a");
        ASSERT_TRUE(wait_until([&] { return !told_so_far().empty(); }, 20s));
    }
    const std::string said = told_so_far().front();
    EXPECT_NE(said.find("password authentication failed for user \"reader\""), std::string::npos) << said;
    EXPECT_EQ(said.find("not-the-password"), std::string::npos) << said;
    EXPECT_EQ(waiting(record), 3);
    EXPECT_EQ(central_rows(), 0);
}

// A database of a newer schema, or with another program's tables: refused
// and left exactly as it was.
TEST_F(CentralRecord, ANewerOrForeignDatabaseIsLeftAsItIs) {
    ASSERT_EQ(server.sql("CREATE DATABASE newer"), "");
    ASSERT_EQ(server.sql("CREATE DATABASE foreign_one"), "");
    const std::string newer_version = std::to_string(CentralStore::SCHEMA_VERSION + 1);
    ASSERT_EQ(server.sql("CREATE TABLE dorvane_meta (key text PRIMARY KEY, value text NOT NULL); INSERT INTO dorvane_meta "
                         "VALUES ('application', 'dorvane-flash-record'), ('schema_version', '" + newer_version + "')",
                         "newer"),
              "");
    ASSERT_EQ(server.sql("CREATE TABLE invoices (id int)", "foreign_one"), "");
    const CentralStore newer(server.url("postgres", "", "newer"));
    EXPECT_EQ(newer.error(), server.url("postgres", "", "newer") +
                                 " was written by a newer version of this tool (central schema " +
                                 newer_version + "); it is left as it is");
    const CentralStore foreign(server.url("postgres", "", "foreign_one"));
    EXPECT_EQ(foreign.error(), server.url("postgres", "", "foreign_one") +
                                   " holds tables of another program; it is left as it is");
    EXPECT_EQ(server.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "newer"), "1");
    EXPECT_EQ(server.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "foreign_one"), "1");
}

// The line program with --central: its runs reach the central record under
// the station's name, and without --central nothing is sent.
TEST_F(CentralRecord, TheLineSendsItsRunsUnderTheStationsName) {
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "ports", "/dev/ttyUSB0|CP2102\n/dev/ttyUSB1|CP2102\n");
    const auto line = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {LINE_WITH_FAKE_PORTS, "--no-boot-check", "--once"});
        arguments.push_back("fw.bin");
        return run_child(arguments, cwd.path(),
                         {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                          "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()});
    };
    const ChildResult plain = line({});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const ChildResult sent = line({"--central", server.url(), "--station", "bench-7"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    // The first run's rows waited in the local record: they go too, once.
    EXPECT_EQ(central_rows("station = 'bench-7' AND program = 'line' AND outcome = 'flashed'"), 4) << sent.out;
    EXPECT_EQ(query(cwd / "dorvane-flash-logs" / "record.sqlite3",
                    "SELECT count(*) FROM flash_runs WHERE central_sent_at IS NULL"),
              (Rows{{"0"}}));

    // The report and the CSV over every station.
    const ChildResult report = run_child({LINE_WITH_FAKE_PORTS, "--report", "--central", server.url()}, cwd.path());
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string day = server.sql("SELECT to_char(min(started_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD') FROM flash_runs");
    EXPECT_EQ(report.out, "Central record: " + server.url() + "\nAll runs: 4\n\n" + day + "  fw.bin  sha256 " +
                              hex_digits(sha256(esp_image())).substr(0, 12) +
                              "\n  bench-7: flashed 4, failed 0, refused 0, interrupted 0\n\n"
                              "Controllers flashed more than once (same MAC): none\n");
    const ChildResult csv = run_child({LINE_WITH_FAKE_PORTS, "--csv", "all.csv", "--central", server.url()}, cwd.path());
    EXPECT_EQ(csv.out, "4 runs written to all.csv\n");
    const std::string local_csv = read_file(cwd / "all.csv");
    EXPECT_EQ(std::count(local_csv.begin(), local_csv.end(), '\n'), 5);
    EXPECT_NE(local_csv.find(",bench-7,line,/dev/ttyUSB0,"), std::string::npos) << local_csv;
}

// Device values shared by the stations: loaded once, leased ahead by each
// station (never one row to two), taken through an outage, the unused ones
// given back at the end.
TEST_F(CentralRecord, SharedDeviceValuesAreNeverGivenTwiceAndLastThroughAnOutage) {
    write_file(cwd / "template.csv", "key,type,encoding,value\nfactory,namespace,,\nserial,data,string,\nnote,data,string,\n");
    std::string values = "serial,note\n";
    for (int i = 1; i <= 30; ++i) values += "SN-" + std::to_string(100 + i) + ",row " + std::to_string(i) + "\n";
    write_file(cwd / "values.csv", values);
    const auto load = [&] {
        return run_child({LINE_WITH_FAKE_PORTS, "--central", server.url(), "--device-data", "template.csv",
                          "--device-values", "values.csv", "--load-values"},
                         cwd.path());
    };
    const ChildResult first = load();
    EXPECT_EQ(first.out, "30 rows of values.csv loaded into the central record (" + server.url() + "), 0 already there\n")
        << first.err;
    EXPECT_EQ(load().out, "0 rows of values.csv loaded into the central record (" + server.url() + "), 30 already there\n");

    const auto leasing = [&](const fs::path& record, const std::string& station) {
        OutboxSender::Settings settings;
        settings.record = record;
        settings.url = server.url();
        settings.station = station;
        settings.values_file = "values.csv";
        settings.lease = 12;
        settings.first_pause = 100ms;
        settings.longest_pause = 400ms;
        settings.poll = 100ms;
        return settings;
    };
    const fs::path a = cwd / "a" / "record.sqlite3", b = cwd / "b" / "record.sqlite3";
    const auto held = [](const fs::path& record) {
        std::string error;
        return RecordStore(record, false).leases("values.csv", error);
    };
    {
        OutboxSender first_station(leasing(a, "bench-a"), [](const std::string&) {});
        OutboxSender second_station(leasing(b, "bench-b"), [](const std::string&) {});
        ASSERT_TRUE(wait_until([&] { return fs::exists(a) && fs::exists(b) && held(a).size() == 12 && held(b).size() == 12; }, 20s));
    }
    std::set<std::string> serials;
    for (const fs::path& record : {a, b}) {
        for (const LeasedValues& lease : held(record)) EXPECT_TRUE(serials.insert(lease.serial).second) << lease.serial;
    }
    EXPECT_EQ(serials.size(), 24u);
    EXPECT_EQ(server.sql("SELECT count(*) FROM device_values WHERE leased_to IS NOT NULL"), "24");
    EXPECT_EQ(server.sql("SELECT count(DISTINCT leased_to) FROM device_values"), "2");

    // The database down: the runs go on with what is leased.
    ASSERT_TRUE(server.stop());
    RecordStore local(a, /*create=*/true);
    std::vector<std::string> leased;
    std::vector<int> lines;
    for (const LeasedValues& lease : held(a)) {
        leased.push_back(lease.serial);
        lines.push_back(lease.line);
    }
    for (int run = 0; run < 3; ++run) {
        std::string error;
        const auto index = local.claim_values_row(leased, lines, "values.csv", run_id(1, run), "24:0a:c4:00:00:0" + std::to_string(run), /*leased=*/true, error);
        ASSERT_TRUE(index.has_value()) << error;
        EXPECT_EQ(*index, static_cast<std::size_t>(run));
        EXPECT_EQ(local.settle_claim(leased[*index], run_id(1, run), /*written=*/true), "");
    }
    ASSERT_TRUE(server.start());
    // The end: the nine not taken go back; the three taken stay leased.
    EXPECT_EQ(OutboxSender::give_back_leases(leasing(a, "bench-a")), "");
    EXPECT_EQ(server.sql("SELECT count(*) FROM device_values WHERE leased_to = 'bench-a'"), "3");
    std::string error;
    EXPECT_EQ(local.unclaimed_leases(error), std::vector<std::string>{});
}

// Two stations flashing at once against one database, each with its own
// controllers: one central row per run, no values row twice, each
// controller's serial where its row says.
TEST_F(CentralRecord, TwoStationsAtOnceShareTheValuesAndTheRecord) {
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    write_file(cwd / "template.csv", "key,type,encoding,value\nfactory,namespace,,\nserial,data,string,\n");
    std::string values = "serial\n";
    for (int i = 1; i <= 20; ++i) values += "SN-" + std::to_string(200 + i) + "\n";
    write_file(cwd / "values.csv", values);
    std::string ports[2];
    for (int station = 0; station < 2; ++station) {
        for (int i = 0; i < 4; ++i) {
            const std::string port = "/dev/ttyDORVANE" + std::to_string(station * 10 + i);
            ports[station] += port + "|CP2102\n";
            fake.rule("dump-mem " + port + " * * 0", "Connected to ESP32 on " + port + ":\nMAC:                24:0a:c4:00:0" +
                                                         std::to_string(station) + ":0" + std::to_string(i) + "\n");
        }
        write_file(cwd / ("ports" + std::to_string(station)), ports[station]);
    }
    ASSERT_EQ(run_child({LINE_WITH_FAKE_PORTS, "--central", server.url(), "--device-data", "template.csv", "--device-values",
                         "values.csv", "--load-values"},
                        cwd.path())
                  .status,
              0);
    std::vector<std::unique_ptr<Child>> stations;
    for (int station = 0; station < 2; ++station) {
        stations.push_back(std::make_unique<Child>(
            std::vector<std::string>{LINE_WITH_FAKE_PORTS, "--once", "--central", server.url(), "--station",
                                     "bench-" + std::to_string(station), "--log-dir", "logs" + std::to_string(station),
                                     "--lease", "6", "--device-data", "template.csv", "--device-values", "values.csv",
                                     "fw.bin"},
            cwd.path(),
            ChildOptions{{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                          "DORVANE_TEST_PORTS_FILE=" + (cwd / ("ports" + std::to_string(station))).string(),
                          "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string()},
                         ChildStdout::pipe}));
    }
    for (auto& station : stations) {
        const ChildResult result = station->finish();
        EXPECT_EQ(result.status, 0) << result.out;
    }
    EXPECT_EQ(central_rows(), 8);
    EXPECT_EQ(server.sql("SELECT count(DISTINCT serial) FROM flash_runs WHERE outcome = 'flashed'"), "8");
    EXPECT_EQ(server.sql("SELECT count(*) FROM device_values WHERE used_at IS NOT NULL"), "8");
    // What was leased and not used went back.
    EXPECT_EQ(server.sql("SELECT count(*) FROM device_values WHERE leased_to IS NOT NULL AND used_at IS NULL"), "0");
    EXPECT_EQ(server.sql("SELECT count(*) FROM flash_runs f JOIN device_values v USING (serial) WHERE "
                         "v.leased_to <> f.station"),
              "0");
}

}  // namespace
}  // namespace flash::test
