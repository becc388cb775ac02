#pragma once

#include "record/record_store.hpp"
#include "record/record_summary.hpp"

#include <string>
#include <vector>

namespace flash {

// A station's own record as read on its own: its rows, and its report's
// summary by image.
class RecordQueries {
public:
    explicit RecordQueries(const RecordStore& store) : store_(store) {}

    using Summary = RecordSummary;
    using DayImage = RecordSummary::DayImage;
    using CauseCount = RecordSummary::CauseCount;
    using RepeatedMac = RecordSummary::RepeatedMac;
    using SerialOfMac = RecordSummary::SerialOfMac;
    using SetHeld = RecordSummary::SetHeld;

    std::vector<RecordRow> rows(const std::string& since, std::string& error) const { return store_.rows(since, error); }
    Summary summary(const std::string& since, std::string& error) const {
        return store_.summary(since, ReportGrouping::by_image, error);
    }

private:
    const RecordStore& store_;
};

}  // namespace flash
