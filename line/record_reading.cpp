/*
 * Serves --report and --csv from either the central store (with --central) or the local record
 * file. It prints the report first, then writes the CSV. Every failure goes through refuse, which
 * writes the message to standard error and yields 1.
 */
#include "record_reading.hpp"

#include "whole_file.hpp"

#include "platform/write_all.hpp"
#include "central/central_store.hpp"
#include "record/flash_record.hpp"
#include "record/record_report.hpp"
#include "record/record_store.hpp"

#include <memory>
#include <string>

#include <unistd.h>

namespace flash_line {

namespace {

// Returns 1 so that each caller can return its result directly.
int refuse(const std::string& why) {
    flash::write_all(STDERR_FILENO, "dorvane-flash-line: " + why + "\n");
    return 1;
}

// --csv: the rows, written whole.
int write_csv(const std::string& path, const std::vector<flash::RecordRow>& rows) {
    // An empty message from write_whole means success; otherwise no count is printed.
    if (const std::string why = write_whole(path, flash::csv_text(rows)); !why.empty()) return refuse(why);
    flash::write_all(STDOUT_FILENO, std::to_string(rows.size()) + " runs written to " + path + "\n");
    return 0;
}

}  // namespace

int read_record(const LineOptions& options) {
    // The same report and CSV over every station's runs, each station's own.
    std::unique_ptr<flash::FlashRecord> record;
    if (options.central) {
        record = std::make_unique<flash::CentralStore>(*options.central);
    } else {
        // create=false: reading asks the store not to make the record file.
        record = std::make_unique<flash::RecordStore>(record_path(options), /*create=*/false);
    }
    if (!record->usable()) return refuse(record->error());
    std::string error;
    if (options.report) {
        // The central report groups by station, the local one by image.
        const auto grouping = options.central ? flash::ReportGrouping::by_station : flash::ReportGrouping::by_image;
        const flash::RecordSummary summary = record->summary(options.since, grouping, error);
        if (!error.empty()) return refuse(error);
        flash::write_all(STDOUT_FILENO, flash::report_text(record->heading(), options.since, summary));
    }
    // When both are asked, the report is already printed before a CSV error returns 1.
    if (options.csv) {
        const auto rows = record->rows(options.since, error);
        if (!error.empty()) return refuse(error);
        return write_csv(*options.csv, rows);
    }
    return 0;
}

}  // namespace flash_line
