#include "record/record_place.hpp"

#include "platform/write_all.hpp"
#include "record/record_store.hpp"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#ifndef DORVANE_VERSION
#define DORVANE_VERSION "unknown"
#endif

namespace flash {

namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

}  // namespace

fs::path user_record_path() {
#if defined(__APPLE__)
    const fs::path home = home_folder();
    if (home.empty()) return {};
    return home / "Library" / "Application Support" / "Dorvane X Flash Tool" / "record.sqlite3";
#else
    // A relative XDG_STATE_HOME is not to be used: fall back to the home folder.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        return fs::path(state) / "dorvane-flash" / "record.sqlite3";
    }
    const fs::path home = home_folder();
    if (home.empty()) return {};
    return home / ".local" / "state" / "dorvane-flash" / "record.sqlite3";
#endif
}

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

std::string record_run_if_asked(const FlashConfig& cfg, const RunOutcome& outcome, const std::string& program) {
    if (!configured_record(cfg)) return {};
    const RecordPlace place{program, DORVANE_VERSION, {},
                            outcome.facts.port ? port_info_of(*outcome.facts.port) : SerialPortInfo{}};
    return record_run(user_record_path(), outcome, place, /*make_folder=*/true);
}

}  // namespace flash
