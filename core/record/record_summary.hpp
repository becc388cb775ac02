#pragma once

#include "record/record_row.hpp"

#include <functional>
#include <string>
#include <vector>

namespace flash {

// How the report counts the runs of a day and image: as one (a station's
// own record), or each station's apart (the central record).
enum class ReportGrouping { by_image, by_station };

// What the report is made of, counted by the database, the same from
// either record: per day and image (and station), runs by outcome; per day
// and image, failures and refusals by cause; MACs flashed more than once;
// the serial each MAC was flashed with; the flash sets provisioned.
struct RecordSummary {
    struct DayImage {
        std::string day, image_sha256, project, version, image_path;
        std::string station;  // by station only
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
        long stations = 0;  // by station only
        std::string last;
    };
    struct SerialOfMac {
        std::string mac, serial;
        std::string station;  // by station only
        std::string last;
    };
    // Controllers provisioned from a whole flash set, by set and by what they held.
    struct SetHeld {
        std::string set_sha256, held_before, project, version;
        long flashed = 0;
    };

    ReportGrouping grouping = ReportGrouping::by_image;
    long runs = 0;
    std::vector<DayImage> days;
    std::vector<CauseCount> causes;
    std::vector<RepeatedMac> repeated;
    std::vector<SerialOfMac> serials;  // per-device data flashed: each MAC with its serial
    std::vector<SetHeld> sets;
};

// What the two databases spell apart in the record's queries; the queries
// themselves are written once, in read_rows and read_summary.
struct RecordDialect {
    // " WHERE started_at >= " and the date parameter as the store binds it.
    std::string since;
    // The UTC day of started_at, YYYY-MM-DD.
    std::string day;
    // A time `expression` as the record writes times.
    std::function<std::string(const std::string& expression)> time_text;
    // A column's value in a group whose rows all hold the same one.
    std::function<std::string(const std::string& column)> one_of;
    // A column read back as the row's text.
    std::function<std::string(const RecordColumn& column)> column_text;
    // What orders rows started in the same second.
    std::string tie;
};

// One row of a query's answer.
class AnswerRow {
public:
    virtual ~AnswerRow() = default;
    virtual std::string text(int column) const = 0;
    virtual long number(int column) const = 0;
    virtual bool truth(int column) const = 0;
};

// Runs `sql` with the date parameter bound, handing each row of its answer
// to `take`; false when it failed (the store keeps why).
using RecordQuery = std::function<bool(const std::string& sql, const std::function<void(const AnswerRow&)>& take)>;

// The rows started since the date, oldest first; the summary for the report.
std::vector<RecordRow> read_rows(const RecordDialect& dialect, const RecordQuery& query);
RecordSummary read_summary(const RecordDialect& dialect, ReportGrouping grouping, const RecordQuery& query);

}  // namespace flash
