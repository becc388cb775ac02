#pragma once

#include "plan/config.hpp"
#include "record/record_row.hpp"

#include <filesystem>
#include <string>

namespace flash {

// Where the console program and the window keep their record: the user's
// state folder ($XDG_STATE_HOME/dorvane-flash, ~/.local/state/dorvane-flash
// by default; ~/Library/Application Support/Dorvane X Flash Tool on macOS,
// %LOCALAPPDATA%\Dorvane X Flash Tool on Windows).
// Empty when there is no home folder to say it.
std::filesystem::path user_record_path();

// Adds the run's row (when its device answered) to the record at `path`,
// making the record's folder first with `make_folder`. The reason when it
// could not, after saying it on standard error ("⚠️ Not recorded: …");
// empty when the row went in or there was none.
std::string record_run(const std::filesystem::path& path, const RunOutcome& outcome, const RecordPlace& place,
                       bool make_folder);

// The console's and the window's record: only when version.json asks for
// it. The reason when the row could not go in, as record_run.
// The port's description comes from `list_ports`, the machine's when empty.
std::string record_run_if_asked(const FlashConfig& cfg, const RunOutcome& outcome, const std::string& program,
                                const PortLister& list_ports = {});

}  // namespace flash
