#pragma once

#include "esptool/run_record.hpp"
#include "explain/explanation.hpp"
#include "report/stop_reason.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flash {

class Run;

// How one run ended, for every front end alike.
struct RunOutcome {
    enum class Kind { done, fatal_stop, interrupted, failure };

    Kind kind = Kind::done;
    int exit_status = 0;   // what the console program exits with
    std::string message;   // the stop's message, or the diagnostic of another failure
    StopReason reason = StopReason::unspecified;
    int signal = 0;        // for `interrupted`
    bool device_written = false;  // a command other than a probe had started
    bool device_verified = false;  // both slots written and confirmed: only the start check was left
    FailureExplanation explanation;  // for `fatal_stop`, from the esptool attempts the run kept
    RunFacts facts;                  // what the run knew of its device and image
};

// The cause in a few words, on one line: the stop's message and, where the
// cause table knows it, what happened.
std::string cause_in_one_line(const RunOutcome& outcome);

// A failure other than the fatal stop, with its diagnostic.
RunOutcome failure_outcome(std::string diagnostic);

// Runs `body` (a whole run, or part of one) as `run`, whose record (fresh
// for each run) keeps its esptool attempts, and reports how it ended; never
// throws. run_main is this for `main`.
RunOutcome run_and_report(Run& run, const std::function<void()>& body);

// Runs `main` with the sink in force and reports how it ended; never
// throws. A signal that arrived during the run makes it `interrupted`,
// however the run itself ended.
RunOutcome run_main(Run& run, const std::optional<std::string>& firmware_override = std::nullopt,
                    const std::vector<std::string>& command_line = {});

}  // namespace flash
