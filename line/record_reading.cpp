#include "record_reading.hpp"

#include "platform/write_all.hpp"
#include "record/record_report.hpp"
#include "record/record_store.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace flash_line {

namespace {

int refuse(const std::string& why) {
    flash::write_all(STDERR_FILENO, "dorvane-flash-line: " + why + "\n");
    return 1;
}

// Written beside its place, then put there: a reader never sees half a file.
std::string write_whole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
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

}  // namespace

int read_record(const LineOptions& options) {
    const std::string path = record_path(options);
    const flash::RecordStore store(path, /*create=*/false);
    if (!store.usable()) return refuse(store.error());
    std::string error;
    if (options.report) {
        const flash::RecordStore::Summary summary = store.summary(options.since, error);
        if (!error.empty()) return refuse(error);
        flash::write_all(STDOUT_FILENO, flash::report_text(path, options.since, summary));
    }
    if (options.csv) {
        const auto rows = store.rows(options.since, error);
        if (!error.empty()) return refuse(error);
        if (const std::string why = write_whole(*options.csv, flash::csv_text(rows)); !why.empty()) return refuse(why);
        flash::write_all(STDOUT_FILENO, std::to_string(rows.size()) + " runs written to " + *options.csv + "\n");
    }
    return 0;
}

}  // namespace flash_line
