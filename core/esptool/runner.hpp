#pragma once

#include "esptool/esptool_run.hpp"
#include "esptool/output_tail.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flash {

// Runs esptool with `args` and waits for it: its exit status, the signal's
// number negated when a signal ended it, 2 when it could not be started or
// waited for. With `silent` its output goes to the null device. Raises
// RunInterrupted instead of starting a child, or once its child has ended,
// when the run was interrupted.
int run_esptool(EsptoolRun& run, const std::vector<std::string>& args, bool silent);

// The same, with the whole record of the attempt. The output is kept
// (`lines`) when the run is silent or the sink in force asks for it; the
// run's record keeps the attempt in the second case.
EsptoolAttempt run_esptool_attempt(EsptoolRun& run, const std::vector<std::string>& args, bool silent);

// The plan's way in: one of its commands, whose meaning the attempt and the
// run's record keep (what it does, its port and rate).
EsptoolAttempt run_esptool_command(EsptoolRun& run, const EsptoolCommand& command, bool silent);

// Ends the run when standard output was closed, before anything more is
// asked of the device; run_esptool does so before every command.
void stop_if_output_closed(const EsptoolRun& run);

// Tells the run's record of an attempt whose rate the tool refused, so a
// failure can name it.
void note_refused_rate(EsptoolRun& run, const EsptoolCommand& command);

// The executable run_esptool starts for a run in `place`: the resource
// folder's file when the package bundles one (uses_bundled_esptool),
// otherwise the bare name, looked up on the search path.
std::string esptool_executable(const RunContext& place);

// Where a missing utility would be looked for, for the message that names it.
std::string esptool_location_description(const RunContext& place);

// Whether run_esptool can find an executable to start.
bool esptool_available(const RunContext& place);

// Ends the run when esptool cannot be found, before a missing utility could
// pass for a missing device.
void check_esptool_available(const RunContext& place);

}  // namespace flash
