#include "record_reading.hpp"

#include "platform/write_all.hpp"
#include "central/central_store.hpp"
#include "record/flash_record.hpp"
#include "record/record_report.hpp"
#include "record/record_store.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace flash_line {

namespace {

int refuse(const std::string& why) {
    flash::write_all(STDERR_FILENO, "dorvane-flash-line: " + why + "\n");
    return 1;
}

// Written beside its place, then put there: a reader never sees half a
// file. The temporary file is made new (never a name planted there before,
// which could lead anywhere in a shared folder).
std::string write_whole(const std::string& path, const std::string& text) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as an ordinary new file, not mkstemp's 0600
    const bool written = flash::write_all(fd, text);
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(!written ? error : errno);
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + why;
    }
    return {};
}

// --csv: the rows, written whole.
int write_csv(const std::string& path, const std::vector<flash::RecordRow>& rows) {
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
        record = std::make_unique<flash::RecordStore>(record_path(options), /*create=*/false);
    }
    if (!record->usable()) return refuse(record->error());
    std::string error;
    if (options.report) {
        const auto grouping = options.central ? flash::ReportGrouping::by_station : flash::ReportGrouping::by_image;
        const flash::RecordSummary summary = record->summary(options.since, grouping, error);
        if (!error.empty()) return refuse(error);
        flash::write_all(STDOUT_FILENO, flash::report_text(record->heading(), options.since, summary));
    }
    if (options.csv) {
        const auto rows = record->rows(options.since, error);
        if (!error.empty()) return refuse(error);
        return write_csv(*options.csv, rows);
    }
    return 0;
}

}  // namespace flash_line
