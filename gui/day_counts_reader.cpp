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
    if (!error.empty()) return std::nullopt;
    return day;
}

DayCountsReader::DayCountsReader(std::function<void(std::optional<DayCounts>)> done) : done_(std::move(done)) {}

DayCountsReader::~DayCountsReader() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.reset();
    }
    if (thread_.joinable()) thread_.join();
}

void DayCountsReader::request(std::string record_path, std::string since) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_ = Request{std::move(record_path), std::move(since)};
    if (reading_) return;  // the thread under way takes it next
    reading_ = true;
    if (thread_.joinable()) thread_.join();  // one that has said it is done, and only returns
    thread_ = std::thread([this] { read_all(); });
}

void DayCountsReader::read_all() {
    for (;;) {
        Request next;
        {
            const std::lock_guard lock(mutex_);
            if (!pending_ || stopping_) {
                reading_ = false;
                return;
            }
            next = std::move(*pending_);
            pending_.reset();
        }
        done_(read_day_counts(next.record_path, next.since));
    }
}

}  // namespace flash_gui
