#pragma once

#include "record/record_row.hpp"
#include "record/record_store.hpp"

#include <string>
#include <vector>

namespace flash {

// The report of a record: per day and image, how many controllers were
// flashed, failed, interrupted or refused, the failures and the refusals by
// cause, then the controllers flashed more than once (by MAC).
std::string report_text(const std::string& record_path, const std::string& since, const RecordStore::Summary& summary);

// The rows as CSV (RFC 4180: a header line, CRLF line ends, fields with a
// comma, a quote or a line break quoted, quotes doubled), in UTF-8.
std::string csv_text(const std::vector<RecordRow>& rows);

}  // namespace flash
