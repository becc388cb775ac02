#pragma once

#include "record/record_row.hpp"
#include "record/record_summary.hpp"

#include <string>
#include <vector>

namespace flash {

// The report of a record, under its `heading` (the record it reads, as
// FlashRecord::heading names it): per day and image, how many controllers
// were flashed, failed, interrupted or refused (by station, each station's
// own), the failures and the refusals by cause, the controllers flashed
// more than once (by MAC; by station, at how many), the serials by MAC
// where per-device data was written, the flash sets provisioned.
std::string report_text(const std::string& heading, const std::string& since, const RecordSummary& summary);

// The parts of the report: an image as it is named ("dorvane-x 2.4.1
// sha256 1efa6eb9d0c3", else its file's name), and one day and image's
// failures, then refusals, by cause.
std::string image_label(const std::string& project, const std::string& version, const std::string& image_path,
                        const std::string& image_sha256);
// "Flash sets provisioned: …", each set with its controllers by what they
// held; nothing when no set was provisioned.
std::string sets_text(const std::vector<RecordSummary::SetHeld>& sets);

std::string causes_text(const std::vector<RecordSummary::CauseCount>& causes, const std::string& day,
                        const std::string& image_sha256);

// The rows as CSV (RFC 4180: a header line, CRLF line ends, fields with a
// comma, a quote or a line break quoted, quotes doubled), in UTF-8.
std::string csv_text(const std::vector<RecordRow>& rows);

}  // namespace flash
