/*
 * Adds a finished run's row to a station's SQLite record. record_run_if_asked checks that the
 * configuration asks for a record, fills in the place from the program, the build version and the
 * port description, and hands off to record_run. record_run makes the folder, writes the row and
 * reports any reason on standard error.
 */
#include "record/record_place.hpp"

#include "platform/write_all.hpp"
#include "record/record_store.hpp"

#include <system_error>

#include <unistd.h>

#ifndef DORVANE_VERSION
#define DORVANE_VERSION "unknown"
#endif

namespace flash {

namespace fs = std::filesystem;

std::string record_run(const fs::path& path, const RunOutcome& outcome, const RecordPlace& place, bool make_folder) {
    const std::optional<RecordRow> row = row_of_run(outcome, place);
    if (!row) return {};
    std::string why;
    std::error_code ec;
    if (path.empty()) {
        why = "there is no home folder to keep the record in";
    } else if (make_folder && !fs::create_directories(path.parent_path(), ec) && ec) {
        why = "cannot make " + path.parent_path().string() + ": " + ec.message();
    } else {
        RecordStore store(path, /*create=*/true);
        why = store.add(*row);
    }
    if (!why.empty()) write_all(STDERR_FILENO, "⚠️ Not recorded: " + why + "\n");
    return why;
}

std::string record_run_if_asked(const FlashConfig& cfg, const RunOutcome& outcome, const std::string& program,
                                const PortLister& list_ports) {
    if (!configured_record(cfg)) return {};
    const RecordPlace place{program, DORVANE_VERSION, {},
                            outcome.facts.port ? port_info_of(list_ports, *outcome.facts.port) : SerialPortInfo{}};
    return record_run(user_record_path(), outcome, place, /*make_folder=*/true);
}

}  // namespace flash
