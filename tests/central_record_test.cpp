// The central record against a real PostgreSQL server the tests start and
// stop: stations sending at once, an outage, a replay, roles and passwords
// that do not let them in, databases that are not the tool's.
#include "central/central_store.hpp"
#include "central/central_url.hpp"
#include "central/outbox_sender.hpp"
#include "central/retry_pause.hpp"
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "platform/digest.hpp"
#include "postgres_server.hpp"
#include "record/flash_record.hpp"
#include "record/record_report.hpp"
#include "record/record_store.hpp"
#include "sqlite_query.hpp"
#include "tcp_relay.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password's pieces between the characters a URI or libpq's words split
// it at: none of them may be shown either.
std::vector<std::string> pieces_of(const std::string& password) {
    std::vector<std::string> pieces{password};
    std::string piece;
    for (const char c : password + "?") {
        if (std::string_view("?%@/ '").find(c) == std::string_view::npos) {
            piece += c;
            continue;
        }
        if (piece.size() >= 3) pieces.push_back(piece);
        piece.clear();
    }
    return pieces;
}

std::string not_shown(const std::string& text, const std::string& password) {
    for (const std::string& piece : pieces_of(password)) {
        if (text.find(piece) != std::string::npos) return "\"" + piece + "\" shown in: " + text;
    }
    return {};
}

// As written, percent-encoded or not, in a URI's user part or its
// parameters, bare or quoted in keyword form: the URL is shown without its
// password, and one libpq would read otherwise than meant is refused in
// words that do not hold it either.
TEST(CentralUrl, IsShownWithoutItsPassword) {
    constexpr const char* ENCODE = "its password must be percent-encoded in a URI (@ as %40, / as %2F, % as %25)";
    const struct {
        const char *url, *password, *shown, *unreadable;
    } cases[] = {
        {"postgresql://line:s3cret@db.factory/record", "s3cret", "postgresql://line@db.factory/record", ""},
        {"postgresql://line:p%40ss@db/record?sslmode=require", "p@ss", "postgresql://line@db/record?sslmode=require", ""},
        {"postgresql://line@db/record?password=s3cret&sslmode=require", "s3cret",
         "postgresql://line@db/record?sslmode=require", ""},
        {"host=db dbname=record password='a b' user=line", "a b", "host=db dbname=record user=line", ""},
        {"host=db password=s3cret", "s3cret", "host=db", ""},
        {"postgresql:///record", "", "postgresql:///record", ""},
        // libpq takes a '?' as it stands in the user part.
        {"postgresql://line:S3cr?T4711@db.factory/rec", "S3cr?T4711", "postgresql://line@db.factory/rec", ""},
        {"postgres://line:S3cr%3FT4711@db.factory/rec?sslmode=disable", "S3cr?T4711",
         "postgres://line@db.factory/rec?sslmode=disable", ""},
        {"postgresql://line:Pr0z%25ent%40Sh0p%2FL1ne@db.factory/rec", "Pr0z%ent@Sh0p/L1ne",
         "postgresql://line@db.factory/rec", ""},
        {"postgresql://line@db.factory/rec?sslmode=disable&pass%77ord=Sh0p%40Fl00r", "Sh0p@Fl00r",
         "postgresql://line@db.factory/rec?sslmode=disable", ""},
        // What libpq would read as a broken escape, a host or a port: refused.
        {"postgresql://line:Pr0z%ent99@db.factory/rec", "Pr0z%ent99", "postgresql://line@db.factory/rec", ENCODE},
        {"postgresql://line:Sh0p@Fl00r@db.factory/rec", "Sh0p@Fl00r", "postgresql://***@db.factory/rec", ENCODE},
        {"postgresql://line:Sl4sh/L1ne@db.factory:5433/rec", "Sl4sh/L1ne", "postgresql://***@db.factory:5433/rec", ENCODE},
        {"postgresql://db.factory:5433/rec?application_name=bench@hall", "", "postgresql://db.factory:5433/rec?application_name=bench@hall", ""},
        // Keyword form: bare (a backslash escapes), quoted, a blank left bare.
        {"host=db.factory password=S3cr?T%Sh0p@Fl00r/L1ne user=line", "S3cr?T%Sh0p@Fl00r/L1ne", "host=db.factory user=line", ""},
        {"host=db.factory password = 'Sh0p Fl00r\\'s' user=line", "Sh0p Fl00r's", "host=db.factory user=line", ""},
        {"host=db.factory password=Sh0p Fl00r user=line", "Sh0p Fl00r", "host=db.factory user=line",
         "a password with a blank must be in single quotes (password='…')"},
    };
    for (const auto& c : cases) {
        const CentralUrl url(c.url);
        EXPECT_EQ(url.shown(), c.shown) << c.url;
        EXPECT_EQ(url_without_password(c.url), c.shown) << c.url;
        EXPECT_EQ(url.unreadable(), c.unreadable) << c.url;
        if (*c.password == 0) continue;
        // libpq's words may quote what it was given, or what it read.
        EXPECT_EQ(url.scrubbed(std::string("invalid value \"") + c.password + "\""), "invalid value \"***\"") << c.url;
    }
}

// Doubling to 10 s at most, and drawn, so that stations that lost the server
// together do not retry in step.
TEST(RetryPause, GrowsToTenSecondsAtMostAndDiffersFromStationToStation) {
    RetryPause one(1000ms, 10000ms), other(1000ms, 10000ms);
    std::vector<long long> ones, others;
    for (int i = 0; i < 30; ++i) {
        ones.push_back(one.next().count());
        others.push_back(other.next().count());
    }
    EXPECT_GE(ones.front(), 500);
    EXPECT_LE(ones.front(), 1000);
    for (std::size_t i = 5; i < ones.size(); ++i) {
        EXPECT_GE(ones[i], 5000) << i;
        EXPECT_LE(ones[i], 10000) << i;
    }
    EXPECT_NE(ones, others);
    one.reset();
    EXPECT_LE(one.next().count(), 1000);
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
    // `count` rows of values.csv in the central record: SN-101, SN-102, ...
    void load_values(int count) {
        std::vector<CsvRow> rows;
        for (int i = 1; i <= count; ++i) rows.push_back({i + 1, {{"serial", "SN-" + std::to_string(100 + i)}}, {}});
        CentralStore central(server.url());
        std::string error;
        central.load_values("values.csv", rows, "serial", error);
        ASSERT_EQ(error + central.error(), "");
    }
    OutboxSender::Settings leasing(const fs::path& record, const std::string& station, long lease,
                                   std::chrono::seconds expiry = std::chrono::seconds(3600)) {
        OutboxSender::Settings settings;
        settings.record = record;
        settings.url = server.url();
        settings.station = station;
        settings.values_file = "values.csv";
        settings.lease = lease;
        settings.lease_expiry = expiry;
        settings.first_pause = 100ms;
        settings.longest_pause = 400ms;
        settings.poll = 100ms;
        return settings;
    }
    std::unique_ptr<OutboxSender> lease_sender(const OutboxSender::Settings& settings) {
        return std::make_unique<OutboxSender>(settings, [this](const std::string& text) {
            const std::lock_guard lock(told_mutex);
            told.push_back(text);
        });
    }
    static std::vector<std::string> usable_here(const fs::path& record) {
        std::string error;
        return RecordStore(record, false).unclaimed_leases(error);
    }
    static std::string holder_of(const fs::path& record) {
        std::string error;
        return RecordStore(record, false).lease_holder(error);
    }
    // The rows a run of this station could take while the central record has them free: none, ever.
    std::vector<std::string> free_there_and_leased_here(const fs::path& record) {
        std::vector<std::string> wrong;
        for (const std::string& serial : usable_here(record)) {
            if (server.sql("SELECT leased_to IS NULL FROM device_values WHERE serial = '" + serial + "'") != "f") {
                wrong.push_back(serial);
            }
        }
        return wrong;
    }
    std::string central_serials(const std::string& where) {
        return server.sql("SELECT coalesce(string_agg(serial, ' ' ORDER BY line), '') FROM device_values WHERE " + where);
    }
    // The line program on the fake esptool and the ports listed in cwd/ports.
    std::vector<std::string> line_environment() const {
        return {"PATH=" + FakeEsptoolControl::search_path_with_fake(), "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()};
    }
    std::unique_ptr<Child> station(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {LINE_WITH_FAKE_PORTS, "--no-boot-check"});
        arguments.push_back("fw.bin");
        return std::make_unique<Child>(arguments, cwd.path(), ChildOptions{line_environment(), ChildStdout::merged});
    }
    // Polls the server no more than ten times a second.
    bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
        return wait_until([&] {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        }, timeout);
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

// The same rows in a station's own record and in the central one: the same
// report, by image and by station, over every day and since one, and the
// same rows for the CSV.
TEST_F(CentralRecord, BothRecordsReportTheSameRunsAlike) {
    struct Run {
        const char* started_at;
        const char* station;
        const char* mac;
        const char* outcome;
        const char* cause;
        const char* image;  // "app", "other", or none
        const char* serial;
        const char* set;  // a flash set's digest: a provision
    };
    const Run runs[] = {
        {"2026-12-16T08:00:00Z", "bench-a", "24:0a:c4:00:00:01", "flashed", "", "app", "SN-1", ""},
        {"2026-12-16T08:01:00Z", "bench-b", "24:0a:c4:00:00:02", "failed", "No serial data received.", "app", "", ""},
        {"2026-12-16T08:02:00Z", "bench-a", "24:0a:c4:00:00:03", "refused", "This controller has flash encryption on.",
         "app", "", ""},
        {"2026-12-16T08:03:00Z", "bench-b", "24:0a:c4:00:00:04", "failed", "No serial data received.", "app", "", ""},
        {"2026-12-16T08:04:00Z", "bench-a", "24:0a:c4:00:00:05", "interrupted", "Nothing was written.", "other", "", ""},
        {"2026-12-16T08:05:00Z", "bench-b", "24:0a:c4:00:00:01", "flashed", "", "app", "SN-1", ""},
        {"2026-12-16T08:06:00Z", "bench-a", "24:0a:c4:00:00:06", "failed", "", "", "", ""},
        {"2026-12-17T09:00:00Z", "bench-a", "24:0a:c4:00:00:01", "flashed", "", "other", "", ""},
        {"2026-12-17T09:01:00Z", "bench-a", "24:0a:c4:00:00:07", "flashed", "", "other", "", "5e7a11"},
        {"2026-12-17T09:02:00Z", "bench-b", "24:0a:c4:00:00:08", "flashed", "", "other", "", "5e7a11"},
        {"2026-12-17T09:03:00Z", "bench-b", "24:0a:c4:00:00:09", "failed", "Timed out.", "other", "", ""},
    };
    RecordStore local(cwd / "both.sqlite3", /*create=*/true);
    CentralStore central(server.url());
    ASSERT_TRUE(local.usable()) << local.error();
    ASSERT_TRUE(central.usable()) << central.error();
    int number = 0;
    for (const Run& run : runs) {
        RecordRow row;
        row.started_at = run.started_at;
        row.ended_at = std::string(run.started_at).substr(0, 17) + "07Z";
        row.duration_s = "7.0";
        row.station = run.station;
        row.program = "line";
        row.port = "/dev/ttyUSB0";
        row.mac = run.mac;
        row.outcome = run.outcome;
        row.cause = run.cause;
        if (std::string_view(run.image) == "app") {
            row.image_path = "/images/fw.bin";
            row.image_size = "200000";
            row.image_sha256 = "1efa6eb9d0c3aa";
            row.project = "dorvane-x";
            row.version = "2.4.1";
        } else if (std::string_view(run.image) == "other") {
            row.image_path = "/images/old.bin";
            row.image_size = "180000";
            row.image_sha256 = "77aa01";
        }
        row.run_id = run_id(9, ++number);
        row.serial = run.serial;
        if (!row.serial.empty()) {
            row.values_file = "values.csv";
            row.values_line = "2";
        }
        row.plan = *run.set ? "provision" : "update";
        row.set_sha256 = run.set;
        if (*run.set) row.held_before = "blank";
        for (FlashRecord* record : {static_cast<FlashRecord*>(&local), static_cast<FlashRecord*>(&central)}) {
            ASSERT_EQ(record->add(row), "");
        }
    }
    for (const std::string since : {"", "2026-12-17"}) {
        std::string local_error, central_error;
        EXPECT_EQ(csv_text(local.rows(since, local_error)), csv_text(central.rows(since, central_error))) << since;
        for (const ReportGrouping grouping : {ReportGrouping::by_image, ReportGrouping::by_station}) {
            const std::string local_text = report_text("Record", since, local.summary(since, grouping, local_error));
            const std::string central_text = report_text("Record", since, central.summary(since, grouping, central_error));
            EXPECT_EQ(local_text, central_text) << since;
            EXPECT_EQ(local_error + central_error, "");
        }
    }
    // Every part of the report is in what was compared.
    std::string error;
    EXPECT_EQ(report_text("Record", "", central.summary("", ReportGrouping::by_station, error)),
              "Record\n"
              "All runs: 11\n"
              "\n"
              "2026-12-16  (unknown image)\n"
              "  bench-a: flashed 0, failed 1, refused 0, interrupted 0\n"
              "  failures by cause:\n"
              "    1  (no cause recorded)\n"
              "\n"
              "2026-12-16  dorvane-x 2.4.1  sha256 1efa6eb9d0c3\n"
              "  bench-a: flashed 1, failed 0, refused 1, interrupted 0\n"
              "  bench-b: flashed 1, failed 2, refused 0, interrupted 0\n"
              "  failures by cause:\n"
              "    2  No serial data received.\n"
              "  refusals by cause:\n"
              "    1  This controller has flash encryption on.\n"
              "\n"
              "2026-12-16  old.bin  sha256 77aa01\n"
              "  bench-a: flashed 0, failed 0, refused 0, interrupted 1\n"
              "\n"
              "2026-12-17  old.bin  sha256 77aa01\n"
              "  bench-a: flashed 2, failed 0, refused 0, interrupted 0\n"
              "  bench-b: flashed 1, failed 1, refused 0, interrupted 0\n"
              "  failures by cause:\n"
              "    1  Timed out.\n"
              "\n"
              "Controllers flashed more than once (same MAC): 1\n"
              "  24:0a:c4:00:00:01  flashed 3 times at 2 stations, last 2026-12-17T09:00:00Z\n"
              "\n"
              "Serials by MAC: 1\n"
              "  24:0a:c4:00:00:01  SN-1  bench-b  2026-12-16T08:05:00Z\n"
              "\n"
              "Flash sets provisioned: 1\n"
              "  sha256 5e7a11: 2 controllers (blank 2)\n");
    EXPECT_EQ(error, "");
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
    // The count when the outage was seen: the rows are added one by one meanwhile.
    EXPECT_TRUE(std::regex_search(unreachable, std::regex("; [1-5] runs waiting$"))) << unreachable;
    ::usleep(600 * 1000);  // retried meanwhile, and not said again
    EXPECT_EQ(told_so_far().size(), 1u);
    EXPECT_EQ(waiting(record), 5);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_until([&] { return told_so_far().size() == 2; }, 20s));
    EXPECT_EQ(told_so_far().back(), "Central record reachable again: 5 waiting runs sent");
    EXPECT_EQ(central_rows(), 8);
    EXPECT_EQ(server.sql("SELECT count(DISTINCT run_id) FROM flash_runs"), "8");
}

// Each outage is said when it begins and when it ends, also while the
// station holds leased values and the central record has none left to
// lease; its reason in one line; the count of waiting runs kept current.
TEST_F(CentralRecord, EveryOutageIsSaidWhenItBeginsAndWhenItEnds) {
    std::vector<CsvRow> values;
    for (int i = 1; i <= 4; ++i) values.push_back({i + 1, {{"serial", "SN-" + std::to_string(i)}}, {}});
    {
        CentralStore loading(server.url());
        std::string error;
        loading.load_values("values.csv", values, "serial", error);
        ASSERT_EQ(error, "");
    }
    const fs::path record = cwd / "a" / "record.sqlite3";
    OutboxSender::Settings settings;
    settings.record = record;
    settings.url = server.url();
    settings.station = "bench-a";
    settings.values_file = "values.csv";
    settings.lease = 4;
    settings.first_pause = 100ms;
    settings.longest_pause = 400ms;
    settings.poll = 100ms;
    std::vector<CentralState> states;
    const auto state_now = [&] {
        const std::lock_guard lock(told_mutex);
        return states.empty() ? CentralState{} : states.back();
    };
    OutboxSender sender(
        settings,
        [&](const std::string& text) {
            const std::lock_guard lock(told_mutex);
            told.push_back(text);
        },
        [&](const CentralState& state) {
            const std::lock_guard lock(told_mutex);
            states.push_back(state);
        });
    const auto held = [&] {
        std::string error;
        return fs::exists(record) ? RecordStore(record, false).leases("values.csv", error) : std::vector<LeasedValues>{};
    };
    ASSERT_TRUE(wait_until([&] { return held().size() == 4; }, 20s));
    ASSERT_TRUE(wait_until([&] { return state_now().reach == CentralState::Reach::reachable; }, 20s));
    // A run takes one: the station would lease another, and none is left.
    {
        RecordStore local(record, /*create=*/true);
        std::vector<std::string> serials;
        std::vector<int> lines;
        for (const LeasedValues& lease : held()) {
            serials.push_back(lease.serial);
            lines.push_back(lease.line);
        }
        std::string error;
        const auto index = local.claim_values_row(serials, lines, "values.csv", run_id(1, 0), "24:0a:c4:00:00:01", /*leased=*/true, error);
        ASSERT_TRUE(index.has_value()) << error;
        ASSERT_EQ(local.settle_claim(serials[*index], run_id(1, 0), /*written=*/true), "");
    }
    int next_run = 1;
    const auto runs_end = [&](int count) {
        RecordStore local(record, /*create=*/true);
        for (int i = 0; i < count; ++i, ++next_run) EXPECT_EQ(local.add(run_row(run_id(1, next_run), "24:0a:c4:00:00:02")), "");
        sender.wake();
    };
    const std::string unreachable = "Central record unreachable: " + server.url() + ": cannot ";
    for (const int outage : {1, 2}) {
        SCOPED_TRACE(outage);
        const std::size_t before = told_so_far().size();
        ASSERT_TRUE(server.stop());
        ASSERT_TRUE(wait_until([&] { return told_so_far().size() == before + 1; }, 20s));
        const std::string said = told_so_far().back();
        EXPECT_TRUE(said.starts_with(unreachable)) << said;
        EXPECT_TRUE(said.ends_with("; 0 runs waiting")) << said;
        // libpq's first line alone: not its guesses on the lines after.
        EXPECT_EQ(said.find_first_of("\n\t"), std::string::npos) << said;
        EXPECT_EQ(said.find("This probably means"), std::string::npos) << said;
        EXPECT_EQ(state_now().reach, CentralState::Reach::unreachable);
        // Runs end during the outage: its state says how many wait.
        runs_end(2);
        EXPECT_TRUE(wait_until([&] { return state_now().waiting == 2; }, 10s)) << state_now().waiting;
        runs_end(1);
        EXPECT_TRUE(wait_until([&] { return state_now().waiting == 3; }, 10s)) << state_now().waiting;
        EXPECT_EQ(told_so_far().size(), before + 1);  // said once
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(wait_until([&] { return told_so_far().size() == before + 2; }, 20s));
        EXPECT_EQ(told_so_far().back(), "Central record reachable again: 3 waiting runs sent");
        EXPECT_TRUE(wait_until([&] { return state_now().reach == CentralState::Reach::reachable && state_now().waiting == 0; }, 10s));
    }
    EXPECT_EQ(central_rows(), 6);
}

// A server that accepts and then goes silent in the middle of an insert is
// an outage like any other, said within the station's deadline (5 s) and
// ended when it answers again; a signal then ends the station within a
// moment, though the station is waiting on the server.
TEST_F(CentralRecord, AServerSilentMidInsertIsAnOutageAndASignalStillEndsTheStation) {
    TcpRelay relay(server.socket_path());
    ASSERT_NE(relay.port(), 0);
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    std::string ports = "/dev/ttyUSB0|CP2102\n";
    write_file(cwd / "ports", ports);
    const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres?sslmode=disable";
    const auto line = station({"--central", url, "--station", "bench-s"});
    ASSERT_TRUE(eventually([&] { return central_rows("station = 'bench-s'") == 1; })) << line->output();
    const auto next_controller = [&](int n) {
        relay.stall_on("INSERT INTO flash_runs");
        ports += "/dev/ttyUSB" + std::to_string(n) + "|CP2102\n";
        write_file(cwd / "ports", ports);
        ASSERT_TRUE(wait_until([&] { return relay.stalled(); }, 30s)) << line->output();
    };
    next_controller(1);
    ASSERT_TRUE(line->read_until("Central record unreachable: ", 1, 10s)) << line->output();
    ASSERT_TRUE(line->read_until(" runs waiting\n", 1, 2s)) << line->output();
    const std::string out = line->output();
    const std::size_t said = out.find("Central record unreachable: ");
    EXPECT_EQ(out.substr(said, out.find('\n', said) - said),
              "Central record unreachable: " + url + ": cannot add the runs: no answer within 5 s; 1 runs waiting");
    relay.resume();
    ASSERT_TRUE(line->read_until("Central record reachable again: 1 waiting runs sent\n", 1, 15s)) << line->output();
    EXPECT_EQ(central_rows("station = 'bench-s'"), 2);

    next_controller(2);  // silent again, and the station is told to end meanwhile
    ASSERT_EQ(::kill(line->pid(), SIGTERM), 0);
    EXPECT_TRUE(line->ends_within(3s)) << line->output();
    const ChildResult ended = line->finish(5s);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_NE(ended.out.find("\nSummary: 3 flashed"), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find("1 runs wait for the central record; they are sent at the next start.\n"), std::string::npos)
        << ended.out;
}

// With --once, a server silent mid-insert: the run's outcome, then the
// program ends within its 5 s for the last rows, the row waiting.
TEST_F(CentralRecord, WithOnceAServerSilentMidInsertEndsTheStationWithinItsFiveSeconds) {
    TcpRelay relay(server.socket_path());
    ASSERT_NE(relay.port(), 0);
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "ports", "/dev/ttyUSB0|CP2102\n");
    relay.stall_on("INSERT INTO flash_runs");
    const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres?sslmode=disable";
    const auto line = station({"--once", "--central", url});
    ASSERT_TRUE(line->read_until("flashed and verified", 1, 60s)) << line->output();
    const ChildResult once = line->finish(8s);
    EXPECT_TRUE(relay.stalled());
    EXPECT_EQ(once.status, 0) << once.out;
    EXPECT_NE(once.out.find("/dev/ttyUSB0: ✅ flashed and verified"), std::string::npos) << once.out;
    EXPECT_NE(once.out.find("1 runs wait for the central record; they are sent at the next start.\n"), std::string::npos)
        << once.out;
    EXPECT_EQ(waiting(cwd / "dorvane-flash-logs" / "record.sqlite3"), 1);
}

// Whatever its form, a password is never shown: not in the station's
// output, its errors or a report, neither as given nor as libpq reads it,
// nor a piece of it libpq would misread as a host or a port.
TEST_F(CentralRecord, APasswordIsNeverShownInAnyFormItIsGiven) {
    { CentralStore made(server.url()); ASSERT_TRUE(made.usable()) << made.error(); }
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "ports", "/dev/ttyUSB0|CP2102\n");
    const std::string folder = server.socket_folder().string();
    const auto encoded = [](const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ? std::string(1, static_cast<char>(c)) : escape;
        }
        return out;
    };
    int role = 0, form = 0;
    for (const std::string password : {"S3cr?T4711", "Pr0z%ent99", "Sh0p@Fl00r", "Sl4sh/L1ne"}) {
        const std::string user = "line" + std::to_string(++role);
        // It may read the schema and not add runs: the station then says the URL.
        ASSERT_EQ(server.sql("CREATE ROLE " + user + " LOGIN PASSWORD '" + password + "'; GRANT SELECT ON dorvane_meta TO " + user),
                  "");
        const std::string urls[] = {
            "postgresql://" + user + ":" + password + "@" + encoded(folder) + "/postgres",
            "postgresql://" + user + ":" + encoded(password) + "@" + encoded(folder) + "/postgres",
            "postgresql://" + user + "@" + encoded(folder) + "/postgres?password=" + encoded(password),
            "host=" + folder + " dbname=postgres user=" + user + " password=" + password,
            "host=" + folder + " dbname=postgres user=" + user + " password='" + password + "'",
        };
        for (const std::string& url : urls) {
            SCOPED_TRACE(url);
            // The sender's words, as the station prints them.
            {
                const std::lock_guard lock(told_mutex);
                told.clear();
            }
            const auto sending = sender(local_record(role, 1, form++), url, "bench-p");
            ASSERT_TRUE(wait_until([&] { return !told_so_far().empty(); }, 20s));
            const std::string said = told_so_far().front();
            EXPECT_TRUE(said.starts_with("Central record unreachable: ")) << said;
            EXPECT_EQ(not_shown(said, password), "");
            EXPECT_EQ(not_shown(CentralStore(url).error() + CentralStore(url + "x").error(), password), "");
            const ChildResult report = run_child({LINE_WITH_FAKE_PORTS, "--report", "--central", url}, cwd.path(), {}, true);
            EXPECT_NE(report.out.find("dorvane-flash-line: "), std::string::npos) << report.out;
            EXPECT_EQ(not_shown(report.out, password), "");
        }
        // A whole station, the password as typed in the URI.
        const ChildResult once = station({"--once", "--central", urls[0]})->finish();
        EXPECT_NE(once.out.find("Central record unreachable: "), std::string::npos) << once.out;
        EXPECT_EQ(not_shown(once.out, password), "") << urls[0];
    }
}

// The README's recipe for the central record, its commands as written, on a
// fresh server: the host is the test server's, and the station ends after
// the controllers connected now (--once).
TEST_F(CentralRecord, TheReadmeRecipeWorksWordForWord) {
    const std::string readme = read_file(fs::path(TEST_FIXTURES).parent_path().parent_path() / "README.md");
    const std::size_t section = readme.find("### One record for many stations: PostgreSQL");
    ASSERT_NE(section, std::string::npos);
    const std::size_t begin = readme.find("```sh\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("```\n", begin + 6);
    ASSERT_NE(end, std::string::npos);
    std::string recipe = readme.substr(begin + 6, end - begin - 6);
    // Its server is the test's, on its socket.
    std::string host;
    for (const char c : server.socket_folder().string()) host += c == '/' ? std::string("%2F") : std::string(1, c);
    for (std::size_t at = recipe.find("db.factory"); at != std::string::npos; at = recipe.find("db.factory", at)) {
        recipe.replace(at, std::string("db.factory").size(), host);
    }
    // Each role's password in the password file the recipe points to.
    std::string passwords;
    const std::regex role("CREATE ROLE (\\w+) LOGIN PASSWORD '([^']*)'");
    for (std::sregex_iterator found(recipe.begin(), recipe.end(), role), none; found != none; ++found) {
        passwords += "*:*:*:" + (*found)[1].str() + ":" + (*found)[2].str() + "\n";
    }
    ASSERT_NE(passwords, "");
    write_file(cwd / "pgpass", passwords);
    fs::permissions(cwd / "pgpass", fs::perms::owner_read | fs::perms::owner_write);
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "ports", "/dev/ttyUSB0|CP2102\n");
    const std::string script =
        "set -e\n"
        "dorvane-flash-line() { case \" $* \" in *\" --report \"*) \"$LINE\" \"$@\" ;; *) \"$LINE\" --once --no-boot-check \"$@\" ;; esac; }\n" +
        recipe;
    std::vector<std::string> environment = line_environment();
    environment[0] = "PATH=" + server.bin() + ":" + FakeEsptoolControl::search_path_with_fake();
    environment.insert(environment.end(), {"LINE=" + std::string(LINE_WITH_FAKE_PORTS),
                                           "PGHOST=" + server.socket_folder().string(), "PGUSER=postgres",
                                           "PGPASSFILE=" + (cwd / "pgpass").string()});
    const ChildResult ran = run_child({"/bin/bash", "-c", script}, cwd.path(), environment, /*merge=*/true);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.find("Central record unreachable"), std::string::npos) << ran.out;
    EXPECT_EQ(server.sql("SELECT count(*) FROM flash_runs WHERE station = 'bench-3'", "dorvane_record"), "1") << ran.out;
    EXPECT_EQ(server.sql("SELECT tableowner FROM pg_tables WHERE tablename = 'flash_runs'", "dorvane_record"), "owner");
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

// A database of the first schema gains what a run wrote (update or
// provision), the set's digest and what the controller held.
TEST_F(CentralRecord, AFirstSchemaDatabaseGainsWhatARunWrote) {
    ASSERT_EQ(server.sql("CREATE DATABASE older"), "");
    const std::string url = server.url("postgres", "", "older");
    {
        const CentralStore made(url);
        ASSERT_TRUE(made.usable()) << made.error();
    }
    ASSERT_EQ(server.sql("ALTER TABLE flash_runs DROP COLUMN plan, DROP COLUMN set_sha256, DROP COLUMN held_before; "
                         "DROP INDEX device_values_unused; DROP INDEX device_values_by_mac; "
                         "ALTER TABLE device_values DROP COLUMN lease_holder, DROP COLUMN lease_expires, DROP COLUMN used_mac; "
                         "CREATE INDEX device_values_free ON device_values (values_file, line) "
                         "WHERE leased_to IS NULL AND used_at IS NULL; "
                         "UPDATE dorvane_meta SET value = '1' WHERE key = 'schema_version'",
                         "older"),
              "");
    CentralStore migrated(url);
    ASSERT_TRUE(migrated.usable()) << migrated.error();
    EXPECT_EQ(server.sql("SELECT value FROM dorvane_meta WHERE key = 'schema_version'", "older"),
              std::to_string(CentralStore::SCHEMA_VERSION));
    RecordRow row;
    row.started_at = row.ended_at = "2026-12-17T09:00:00Z";
    row.outcome = "flashed";
    row.run_id = "6f1c2a4e-0000-4000-8000-000000000001";
    row.plan = "provision";
    row.held_before = "blank";
    EXPECT_EQ(migrated.insert("bench-a", {row}), "");
    EXPECT_EQ(server.sql("SELECT plan || ' ' || held_before FROM flash_runs", "older"), "provision blank");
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


// A controller flashed at one station and again at another (rework) gets
// the row it had from the central record, and that is said; none is used
// for it.
TEST_F(CentralRecord, AControllerFlashedAgainAtAnotherStationKeepsItsRow) {
    FakeEsptoolControl fake{cwd.path()};
    write_file(cwd / "fw.bin", esp_image());
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    write_file(cwd / "template.csv", "key,type,encoding,value\nfactory,namespace,,\nserial,data,string,\n");
    write_file(cwd / "values.csv", "serial\nSN-1\nSN-2\nSN-3\n");
    write_file(cwd / "ports", "/dev/ttyDORVANE0|CP2102\n");
    fake.rule("dump-mem /dev/ttyDORVANE0 * * 0", "Connected to ESP32 on /dev/ttyDORVANE0:\nMAC:                24:0a:c4:00:00:0a\n");
    const auto line = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), LINE_WITH_FAKE_PORTS);
        return run_child(arguments, cwd.path(),
                         {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                          "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                          "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string()});
    };
    const std::vector<std::string> data{"--device-data", "template.csv", "--device-values", "values.csv"};
    std::vector<std::string> load{"--central", server.url(), "--load-values"};
    load.insert(load.end(), data.begin(), data.end());
    ASSERT_EQ(line(load).status, 0);
    const auto station = [&](const std::string& name) {
        std::vector<std::string> arguments{"--once", "--central", server.url(), "--station", name, "--log-dir", name, "--lease", "2"};
        arguments.insert(arguments.end(), data.begin(), data.end());
        arguments.push_back("fw.bin");
        return line(arguments);
    };
    const ChildResult first = station("bench-1");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("/dev/ttyDORVANE0 (MAC 24:0a:c4:00:00:0a, serial SN-1): ✅ flashed and verified in "),
              std::string::npos)
        << first.out;
    const ChildResult rework = station("bench-2");
    ASSERT_EQ(rework.status, 0) << rework.out << rework.err;
    EXPECT_NE(rework.out.find("/dev/ttyDORVANE0 (MAC 24:0a:c4:00:00:0a, serial SN-1 again): ✅ flashed and verified in "),
              std::string::npos)
        << rework.out;
    EXPECT_EQ(server.sql("SELECT string_agg(station || ' ' || serial, ', ' ORDER BY started_at) FROM flash_runs"),
              "bench-1 SN-1, bench-2 SN-1");
    EXPECT_EQ(central_serials("used_at IS NOT NULL"), "SN-1");
    EXPECT_EQ(central_serials("leased_to IS NOT NULL AND used_at IS NULL"), "");  // the leases went back
}

// Giving back at the end cut short (a refusal of the database, the server
// gone, the local record failing after the central record freed them):
// never a row free centrally that a run here could still take. What the
// central record still leases to the station is taken up again at its next
// start.
TEST_F(CentralRecord, AGiveBackCutShortLeavesNoRowFreeCentrallyAndLeasedHere) {
    load_values(12);
    const fs::path a = cwd / "a" / "record.sqlite3";
    const OutboxSender::Settings settings = leasing(a, "bench-a", 8);
    {
        const auto station = lease_sender(settings);
        ASSERT_TRUE(wait_until([&] { return fs::exists(a) && usable_here(a).size() == 8; }, 20s));
    }
    {
        // A run took the first.
        RecordStore local(a, /*create=*/true);
        std::string error;
        const std::vector<std::string> leased = usable_here(a);
        ASSERT_EQ(local.claim_values_row(leased, std::vector<int>(leased.size()), "values.csv", run_id(1, 0),
                                         "24:0a:c4:00:00:01", /*leased=*/true, error),
                  std::optional<std::size_t>(0))
            << error;
        ASSERT_EQ(local.settle_claim(leased[0], run_id(1, 0), /*written=*/true), "");
    }
    // The database refuses to free the fifth, after it has freed others in the same statement.
    ASSERT_EQ(server.sql("CREATE FUNCTION keep_sn_105() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "IF OLD.serial = 'SN-105' THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$; "
                         "CREATE TRIGGER keep_sn_105 BEFORE UPDATE ON device_values FOR EACH ROW "
                         "WHEN (NEW.leased_to IS NULL) EXECUTE FUNCTION keep_sn_105()"),
              "");
    const std::string refused = OutboxSender::give_back_leases(settings);
    EXPECT_NE(refused.find("cannot give device values back: ERROR:  injected failure"), std::string::npos) << refused;
    EXPECT_EQ(central_serials("lease_holder = '" + holder_of(a) + "'"), "SN-101 SN-102 SN-103 SN-104 SN-105 SN-106 SN-107 SN-108");
    EXPECT_EQ(free_there_and_leased_here(a), std::vector<std::string>{});
    EXPECT_EQ(usable_here(a), std::vector<std::string>{});  // given back here: no run takes them

    ASSERT_EQ(server.sql("DROP TRIGGER keep_sn_105 ON device_values"), "");
    ASSERT_TRUE(server.stop());
    EXPECT_NE(OutboxSender::give_back_leases(settings), "");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(free_there_and_leased_here(a), std::vector<std::string>{});

    // The next start: still this station's, so its own again.
    {
        const auto station = lease_sender(settings);
        ASSERT_TRUE(wait_until([&] { return usable_here(a).size() == 8; }, 20s));
    }
    EXPECT_EQ(usable_here(a), (std::vector<std::string>{"SN-102", "SN-103", "SN-104", "SN-105", "SN-106", "SN-107",
                                                        "SN-108", "SN-109"}));

    // The local record failing once the central record has freed them: given back all the same.
    execute(a, "CREATE TRIGGER keep_leases BEFORE DELETE ON device_value_leases BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_NE(OutboxSender::give_back_leases(settings).find("injected"), std::string::npos);
    EXPECT_EQ(central_serials("leased_to IS NOT NULL"), "SN-101");  // the one a run took
    EXPECT_EQ(free_there_and_leased_here(a), std::vector<std::string>{});
    execute(a, "DROP TRIGGER keep_leases");
    EXPECT_EQ(OutboxSender::give_back_leases(settings), "");
    EXPECT_EQ(query(a, "SELECT serial FROM device_value_leases"), (Rows{{"SN-101"}}));

    // A lease whose answer a stop cut off: leased there, unknown here, given back all the same.
    ASSERT_EQ(server.sql("UPDATE device_values SET leased_to = 'bench-a', lease_holder = '" + holder_of(a) +
                         "', leased_at = now(), lease_expires = now() + interval '1 hour' WHERE serial = 'SN-110'"),
              "");
    EXPECT_EQ(OutboxSender::give_back_leases(settings), "");
    EXPECT_EQ(central_serials("leased_to IS NOT NULL"), "SN-101");
}

// Leases that cannot be kept in the local record go back at once, rather
// than stay leased to a station that cannot use them.
TEST_F(CentralRecord, LeasesTheLocalRecordCannotKeepAreGivenBack) {
    load_values(10);
    const fs::path a = cwd / "a.sqlite3";
    { RecordStore made(a, /*create=*/true); ASSERT_TRUE(made.usable()) << made.error(); }
    execute(a, "CREATE TRIGGER no_room BEFORE INSERT ON device_value_leases BEGIN SELECT RAISE(ABORT, 'no room'); END");
    {
        const auto station = lease_sender(leasing(a, "bench-a", 5));
        ASSERT_TRUE(wait_until([&] { return !told_so_far().empty(); }, 20s));
    }
    const std::vector<std::string> said = told_so_far();
    EXPECT_EQ(said.front(), "The device values leased cannot be kept in the local record (" + a.string() +
                                ": no room): given back");
    EXPECT_EQ(said.size(), 1u);  // said once, however often it is tried again
    EXPECT_EQ(central_serials("leased_to IS NOT NULL"), "");
}

// A station renews its leases while it runs; one that died (its record lost,
// or it never came back) leaves them to the others once they expire, even
// to a station of the same name. A lease this station no longer confirmed
// in time is taken by none of its runs.
TEST_F(CentralRecord, ADeadStationsLeasesExpireAndALiveOnesAreRenewed) {
    load_values(10);
    const fs::path a = cwd / "a.sqlite3";
    auto station = lease_sender(leasing(a, "bench-a", 4, 2s));
    ASSERT_TRUE(wait_until([&] { return fs::exists(a) && usable_here(a).size() == 4; }, 20s));
    CentralStore other(server.url());  // the same name, a new record
    std::string error;
    const auto lease = [&](long count) {
        std::set<std::string> got;
        for (const LeasedValues& one : other.lease_values("values.csv", "bench-a", "a-new-pc", count, 3600s, error)) {
            got.insert(one.serial);
        }
        std::string serials;
        for (const std::string& serial : got) serials += (serials.empty() ? "" : " ") + serial;
        return serials;
    };
    EXPECT_EQ(lease(4), "SN-105 SN-106 SN-107 SN-108");
    ::usleep(3000 * 1000);  // longer than its expiry: renewed meanwhile
    EXPECT_EQ(lease(4), "SN-109 SN-110");
    EXPECT_EQ(error, "");

    station.reset();  // dead: nothing given back, nothing renewed
    ::usleep(1500 * 1000);  // past half its expiry
    // Its runs take none of them once it is no longer sure of them.
    {
        RecordStore local(a, /*create=*/true);
        const std::vector<std::string> serials{"SN-101", "SN-102", "SN-103", "SN-104"};
        EXPECT_EQ(local.claim_values_row(serials, {2, 3, 4, 5}, "values.csv", run_id(1, 0), "24:0a:c4:00:00:01",
                                         /*leased=*/true, error),
                  std::nullopt);
        EXPECT_EQ(error, "");
    }
    ::usleep(1500 * 1000);  // past its expiry
    EXPECT_EQ(lease(4), "SN-101 SN-102 SN-103 SN-104");
    EXPECT_EQ(server.sql("SELECT count(DISTINCT lease_holder) FROM device_values"), "1");
    // Back with its old record: the rows are another's now, and its own leases go.
    {
        const auto back = lease_sender(leasing(a, "bench-a", 4, 2s));
        ASSERT_TRUE(wait_until([&] { return query(a, "SELECT count(*) FROM device_value_leases") == Rows{{"0"}}; }, 20s));
    }
    EXPECT_EQ(usable_here(a), std::vector<std::string>{});
}

// The statement that marks a row used checks who holds its lease: a row
// used by a station whose lease went to another is left with that one, and
// said; a controller flashed again with its own row is no other use.
TEST_F(CentralRecord, UsingARowLeasedByAnotherStationIsRefused) {
    load_values(3);
    CentralStore central(server.url());
    std::string error;
    ASSERT_EQ(central.lease_values("values.csv", "bench-a", "holder-a", 1, 1s, error).size(), 1u);
    ::usleep(1500 * 1000);
    ASSERT_EQ(central.lease_values("values.csv", "bench-b", "holder-b", 1, 3600s, error).front().serial, "SN-101");
    RecordRow late = run_row(run_id(1, 1), "24:0a:c4:00:00:01");
    late.serial = "SN-101";
    std::vector<std::string> not_leased;
    EXPECT_EQ(central.insert("bench-a", {late}, "holder-a", &not_leased), "");
    EXPECT_EQ(not_leased, std::vector<std::string>{"SN-101"});
    EXPECT_EQ(central_rows(), 1);  // the run is kept all the same: that controller has it
    EXPECT_EQ(central_serials("used_at IS NULL AND lease_holder = 'holder-b'"), "SN-101");

    RecordRow own = run_row(run_id(2, 1), "24:0a:c4:00:00:02");
    own.serial = "SN-101";
    not_leased.clear();
    EXPECT_EQ(central.insert("bench-b", {own}, "holder-b", &not_leased), "");
    EXPECT_EQ(not_leased, std::vector<std::string>{});
    EXPECT_EQ(server.sql("SELECT used_mac FROM device_values WHERE serial = 'SN-101' AND used_at IS NOT NULL"),
              "24:0a:c4:00:00:02");
    // The same controller again, at any station: its own row.
    RecordRow again = run_row(run_id(3, 1), "24:0a:c4:00:00:02");
    again.serial = "SN-101";
    EXPECT_EQ(central.insert("bench-c", {again}, "holder-c", &not_leased), "");
    EXPECT_EQ(not_leased, std::vector<std::string>{});
    // Values the central record does not share are no one's lease.
    RecordRow local_values = run_row(run_id(4, 1), "24:0a:c4:00:00:04");
    local_values.serial = "LOCAL-1";
    EXPECT_EQ(central.insert("bench-d", {local_values}, "", &not_leased), "");
    EXPECT_EQ(not_leased, std::vector<std::string>{});
}

// A database of the first schema is brought up to date, by its owner only,
// its rows kept: the MAC each used row went to, from its run.
TEST_F(CentralRecord, AFirstSchemaDatabaseIsBroughtUpToDateByItsOwner) {
    load_values(2);
    RecordRow used = run_row(run_id(1, 1), "24:0a:c4:00:00:01");
    used.serial = "SN-101";
    {
        CentralStore central(server.url());
        ASSERT_EQ(central.insert("bench-a", {used}), "");
    }
    ASSERT_EQ(server.sql("UPDATE device_values SET used_at = now(), leased_to = 'bench-a' WHERE serial = 'SN-101'; "
                         "DROP INDEX device_values_unused; DROP INDEX device_values_by_mac; "
                         "ALTER TABLE device_values DROP COLUMN lease_holder, DROP COLUMN lease_expires, DROP COLUMN used_mac; "
                         "ALTER TABLE flash_runs DROP COLUMN plan, DROP COLUMN set_sha256, DROP COLUMN held_before; "
                         "CREATE INDEX device_values_free ON device_values (values_file, line) "
                         "WHERE leased_to IS NULL AND used_at IS NULL; "
                         "UPDATE dorvane_meta SET value = '1' WHERE key = 'schema_version'; "
                         "CREATE ROLE line LOGIN PASSWORD 'linepass'; "
                         "GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO line"),
              "");
    const CentralStore station(server.url("line", "linepass"));
    EXPECT_TRUE(station.error().starts_with(server.url("line") + ": cannot bring its schema up to date (once as the "
                                                                 "database's owner): ERROR:  must be owner of table"))
        << station.error();
    EXPECT_EQ(server.sql("SELECT value FROM dorvane_meta WHERE key = 'schema_version'"), "1");
    const CentralStore owner(server.url());
    ASSERT_TRUE(owner.usable()) << owner.error();
    EXPECT_EQ(server.sql("SELECT value FROM dorvane_meta WHERE key = 'schema_version'"),
              std::to_string(CentralStore::SCHEMA_VERSION));
    EXPECT_EQ(server.sql("SELECT used_mac FROM device_values WHERE serial = 'SN-101'"), "24:0a:c4:00:00:01");
    EXPECT_EQ(central_rows(), 1);
    EXPECT_TRUE(CentralStore(server.url("line", "linepass")).usable());
}

}  // namespace
}  // namespace flash::test
