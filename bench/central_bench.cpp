// The central record's costs: what the outbox adds to a run's local row (a
// row with a run id waits in the outbox index; goal: under 1 ms), and the
// rows per second one station's sender puts into a real PostgreSQL server
// that this benchmark starts and stops (goal: 1,000 or more).
// Usage: central_bench [ROWS]
#include "central/outbox_sender.hpp"
#include "postgres_server.hpp"
#include "record/record_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

flash::RecordRow row_of(int n, bool with_run_id) {
    flash::RecordRow row;
    row.started_at = "2026-12-17T09:00:00Z";
    row.ended_at = "2026-12-17T09:00:07Z";
    row.duration_s = "6.9";
    row.station = "bench-1";
    row.program = "line";
    row.port = "/dev/ttyUSB0";
    row.chip = "ESP32";
    row.mac = "24:0a:c4:00:00:" + std::to_string(n % 100);
    row.image_size = "200000";
    row.image_sha256 = "1efa6eb9d0c3aa11bb22cc33dd44ee55ff6677889900aabbccddeeff00112233";
    row.outcome = "flashed";
    if (with_run_id) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        row.run_id = id;
    }
    return row;
}

// Open, add one row in its own transaction, close: what a run does; median ms.
double add_cost(const fs::path& file, bool with_run_id, int runs, int offset) {
    std::vector<double> costs;
    for (int i = 0; i < runs; ++i) {
        const auto began = Clock::now();
        flash::RecordStore store(file, /*create=*/true);
        if (!store.add(row_of(offset + i, with_run_id)).empty()) return -1;
        costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    std::sort(costs.begin(), costs.end());
    return costs[costs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
    const fs::path work = fs::temp_directory_path() / "dorvane-central-bench";
    fs::remove_all(work);
    fs::create_directories(work);

    const double plain = add_cost(work / "plain.sqlite3", false, 200, 0);
    const double waiting = add_cost(work / "outbox.sqlite3", true, 200, 0);

    const flash::test::PostgresServer server;
    if (!server.error().empty()) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    {
        flash::RecordStore store(work / "station.sqlite3", /*create=*/true);
        for (int i = 0; i < rows; ++i) store.add(row_of(100000 + i, true));
    }
    flash::OutboxSender::Settings settings;
    settings.record = work / "station.sqlite3";
    settings.url = server.url();
    settings.station = "bench-1";
    settings.poll = std::chrono::milliseconds(20);
    const auto began = Clock::now();
    double seconds = 0;
    {
        flash::OutboxSender sender(settings, [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
        std::string error;
        while (flash::RecordStore(work / "station.sqlite3", false).waiting_count(error) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }
    fs::remove_all(work);
    std::printf("a run's local row, open + add + close (median of 200): %.3f ms without a run id, %.3f ms waiting in the "
                "outbox: the outbox adds %.3f ms\n", plain, waiting, waiting - plain);
    std::printf("one station's sender into PostgreSQL on a Unix socket: %d rows in %.2f s, %.0f rows/s\n", rows, seconds,
                rows / seconds);
    return 0;
}
