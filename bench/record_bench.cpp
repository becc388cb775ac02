// The record's cost per run: opening the record, adding one row in its own
// transaction and closing it, as every run does (goal: at most 5 ms); then
// the report over 100,000 rows (goal: under a second).
// Usage: record_bench [FOLDER] [RUNS]   (FOLDER: where the record goes, the temporary folder by default)
#include "record/record_report.hpp"
#include "record/record_queries.hpp"
#include "record/record_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// steady_clock is unaffected by wall-clock changes. The double-valued duration keeps fractions, so
// a sample reads like 1.37 rather than 1.
double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The row varies with n so that rows differ. The day part of started_at cycles through seven
// values (10 + n % 7), and the port cycles through eight. Every tenth row (n % 10 == 0) is
// "failed" with a cause; the rest are "flashed" with no cause.
flash::RecordRow typical_row(int n) {
    flash::RecordRow row;
    row.started_at = "2026-12-" + std::to_string(10 + n % 7) + "T09:00:00Z";
    row.ended_at = row.started_at;
    row.duration_s = "6.9";
    row.station = "bench-1";
    row.program = "line";
    row.port = "/dev/ttyUSB" + std::to_string(n % 8);
    row.chip = "ESP32";
    row.revision = "v3.0";
    char mac[32];
    // The last three MAC bytes are the low 24 bits of n. For example, n = 258 gives 00:01:02, so
    // MACs stay distinct for up to 16,777,216 rows.
    std::snprintf(mac, sizeof mac, "24:0a:c4:%02x:%02x:%02x", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    row.mac = mac;
    row.flash_size = "4MB";
    row.image_path = "/srv/fw/dorvane-x-2.4.1.bin";
    row.image_size = "200000";
    row.image_sha256 = "1efa6eb9d0c3aa11bb22cc33dd44ee55ff6677889900aabbccddeeff00112233";
    row.project = "dorvane-x";
    row.version = "2.4.1";
    row.outcome = n % 10 == 0 ? "failed" : "flashed";
    if (n % 10 == 0) row.cause = "Verify failed for app1.";
    row.tool_version = "1.0.0";
    row.esptool_version = "v5.3.1";
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const fs::path work = base / "dorvane-record-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path file = work / "record.sqlite3";

    std::vector<double> per_run;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // A new store is made in every iteration, so every sample includes opening the file. A
        // non-empty string from add counts as a failure and ends the bench with status 1.
        flash::RecordStore store(file, /*create=*/true);
        if (const std::string why = store.add(typical_row(i)); !why.empty()) {
            std::fprintf(stderr, "not recorded: %s\n", why.c_str());
            return 1;
        }
        per_run.push_back(milliseconds_since(start));
    }
    // Sorting lets the median, 95th percentile and maximum be read by index when printing.
    std::sort(per_run.begin(), per_run.end());

    // 100,000 rows at once, by SQLite itself, for the report.
    sqlite3* db = nullptr;
    // The file is opened directly with SQLite so the bulk rows bypass RecordStore::add, which
    // would cost one transaction per row.
    sqlite3_open(file.c_str(), &db);
    // The recursive CTE yields i = 1..100000, and one INSERT turns each i into a row. Month, day
    // and minute cycle with i % 12, i % 28 and i % 60. Every third row gets the digest 'aa11' and
    // the others 'bb22'. The cause CASE has no ELSE, so rows that are not failed get NULL.
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO flash_runs (started_at, ended_at, duration_s, station, program, port, chip, mac, image_path, "
        "image_size, image_sha256, project, version, outcome, cause) "
        "SELECT printf('2026-%02d-%02dT09:%02d:00Z', 1 + i % 12, 1 + i % 28, i % 60), '2026-12-16T09:00:07Z', 6.9, "
        "'bench-1', 'line', '/dev/ttyUSB' || (i % 8), 'ESP32', printf('24:0a:c4:%02x:%02x:%02x', i / 65536, i / 256 % 256, i % 256), "
        "'/srv/fw/fw.bin', 200000, CASE WHEN i % 3 = 0 THEN 'aa11' ELSE 'bb22' END, 'dorvane-x', '2.4.1', "
        "CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'flashed' END, CASE WHEN i % 10 = 0 THEN 'Verify failed for app1.' END "
        "FROM n";
    // The whole fill is one statement, so it runs as one transaction. A failure prints SQLite's
    // message and exits with status 1.
    if (sqlite3_exec(db, fill, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "filling failed: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_close(db);

    // The timed span covers opening the store without create, the summary query, and rendering the
    // text. It also covers closing the store, because the inner block ends before report_ms is
    // read.
    const auto start = Clock::now();
    std::string error, report;
    {
        const flash::RecordStore store(file, /*create=*/false);
        // summary reports trouble through `error`. That is checked only after the work folder is
        // removed, so a failing report still cleans up.
        report = flash::report_text(store.heading(), "", flash::RecordQueries(store).summary("", error));
    }
    const double report_ms = milliseconds_since(start);
    fs::remove_all(work);
    if (!error.empty()) {
        std::fprintf(stderr, "report failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("record in %s\n", base.c_str());
    // With the default 200 runs, the median is index 100 and the 95th percentile is index 190 of
    // the sorted samples.
    std::printf("open, add one row, close (%d runs): median %.2f ms, 95th %.2f ms, max %.2f ms (goal <= 5 ms)\n", runs,
                per_run[per_run.size() / 2], per_run[per_run.size() * 95 / 100], per_run.back());
    // The row count is the 100,000 bulk rows plus the `runs` rows added in the timing loop.
    std::printf("report over %d rows: %.0f ms, %zu bytes (goal < 1000 ms)\n", 100000 + runs, report_ms, report.size());
    return 0;
}
