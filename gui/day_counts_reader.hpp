#pragma once

#include "newest_request_thread.hpp"

#include <functional>
#include <optional>
#include <string>

namespace flash_gui {

// Runs counted by the record's outcomes.
struct DayCounts {
    long flashed = 0, failed = 0, refused = 0, interrupted = 0;
};

// The counts since a time from a station's record, read on a thread of its
// own: the record may be busy with a job's row for as long as its busy
// timeout, and the window's thread never waits on it. Only the newest
// request is read; each read's counts (none when the record cannot say) go
// to `done` on the reader's thread.
class DayCountsReader {
public:
    // Its end waits for a read under way (at most the record's busy
    // timeout), skipping any that has not begun.
    explicit DayCountsReader(std::function<void(std::optional<DayCounts>)> done);

    // `since`: UTC, as the record writes its times.
    void request(std::string record_path, std::string since);

private:
    struct Request {
        std::string record_path, since;
    };
    NewestRequestThread<Request> thread_;
};

// The counts of the runs in the record at `record_path` since `since`; none
// when there is no record or it cannot say.
std::optional<DayCounts> read_day_counts(const std::string& record_path, const std::string& since);

}  // namespace flash_gui
