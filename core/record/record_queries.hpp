#pragma once

#include "record/record_row.hpp"
#include "record/record_store.hpp"

#include <string>
#include <vector>

namespace flash {

// What is read from the record, apart from what writes it: its rows, and
// what the report is made of, counted by the database.
// The sets provisioned, as both records count them: before and after the
// record's own "WHERE started_at >= …".
inline constexpr const char* PROVISIONED_SETS =
    "SELECT set_sha256, coalesce(held_before, ''), coalesce(max(project), ''), coalesce(max(version), ''), count(*) "
    "FROM flash_runs";
inline constexpr const char* PROVISIONED_SETS_GROUPS =
    " AND plan = 'provision' AND outcome = 'flashed' AND set_sha256 IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 5 DESC, 2";

class RecordQueries {
public:
    explicit RecordQueries(const RecordStore& store) : store_(store) {}

    // The rows of runs started on or after `since` (YYYY-MM-DD; empty: all),
    // oldest first; `error` says why none could be read.
    std::vector<RecordRow> rows(const std::string& since, std::string& error) const;

    // What the report is made of, counted by the database: per day and image,
    // runs by outcome; per day and image, failures by cause; MACs flashed
    // more than once.
    struct DayImage {
        std::string day, image_sha256, project, version, image_path;
        long flashed = 0, failed = 0, interrupted = 0, refused = 0;
    };
    struct CauseCount {
        std::string day, image_sha256, cause;
        long count = 0;
        bool refused = false;  // a refusal's cause (nothing written), not a failure's
    };
    struct RepeatedMac {
        std::string mac;
        long flashed = 0;
        std::string last;
    };
    struct SerialOfMac {
        std::string mac, serial, last;
    };
    // Controllers provisioned from a whole flash set, by set and by what they held.
    struct SetHeld {
        std::string set_sha256, held_before, project, version;
        long flashed = 0;
    };
    struct Summary {
        long runs = 0;
        std::vector<DayImage> days;
        std::vector<CauseCount> causes;
        std::vector<RepeatedMac> repeated;
        std::vector<SerialOfMac> serials;  // per-device data flashed: each MAC with its serial
        std::vector<SetHeld> sets;
    };
    Summary summary(const std::string& since, std::string& error) const;

private:
    const RecordStore& store_;
};

}  // namespace flash
