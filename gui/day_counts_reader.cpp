/*
 * Sums a record's outcome counts since a time, and runs that read on a newest-request thread so
 * the window never waits on a busy record. A record that cannot be opened gives no counts, and so
 * does a summary that reports an error.
 */
#include "day_counts_reader.hpp"

#include "record/record_queries.hpp"
#include "record/record_store.hpp"

#include <utility>

namespace flash_gui {

std::optional<DayCounts> read_day_counts(const std::string& record_path, const std::string& since) {
    std::string error;
    const flash::RecordStore record(record_path, /*create=*/false);
    if (!record.usable()) return std::nullopt;
    DayCounts day;
    for (const auto& image : flash::RecordQueries(record).summary(since, error).days) {
        day.flashed += image.flashed;
        day.failed += image.failed;
        day.refused += image.refused;
        day.interrupted += image.interrupted;
    }
    // The error is checked after the loop, so a summary that failed part way gives none rather
    // than the rows it had.
    if (!error.empty()) return std::nullopt;
    return day;
}

DayCountsReader::DayCountsReader(std::function<void(std::optional<DayCounts>)> done)
    : thread_([done = std::move(done)](Request next) { done(read_day_counts(next.record_path, next.since)); }) {}

void DayCountsReader::request(std::string record_path, std::string since) {
    thread_.request({std::move(record_path), std::move(since)});
}

}  // namespace flash_gui
