#pragma once

#include "record/record_row.hpp"
#include "record/record_summary.hpp"

#include <string>
#include <vector>

namespace flash {

// A record of flash runs, a station's own (SQLite) or every station's
// (PostgreSQL): what a run adds to it, what the report and the CSV read.
class FlashRecord {
public:
    virtual ~FlashRecord() = default;

    virtual bool usable() const = 0;
    virtual const std::string& error() const = 0;

    // Adds one row; the reason when it could not.
    virtual std::string add(const RecordRow& row) = 0;
    // The rows of runs started on or after `since` (YYYY-MM-DD, UTC; empty:
    // all), oldest first; `error` says why none could be read.
    virtual std::vector<RecordRow> rows(const std::string& since, std::string& error) const = 0;
    // What the report of those runs is made of.
    virtual RecordSummary summary(const std::string& since, ReportGrouping grouping, std::string& error) const = 0;
    // The report's first line: which record it is ("Record: …").
    virtual std::string heading() const = 0;
};

}  // namespace flash
