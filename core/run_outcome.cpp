/*
 * Runs main and turns however it ended into a RunOutcome. A normal return gives the default
 * outcome. A FatalStop gives its code, message and reason, plus an explanation drawn from the
 * esptool attempts the output sink kept. An interruption gives status 1 and its signal. Any other
 * exception gives status 1 and a diagnostic. run_main then lets a signal still pending after main
 * overrule all of these.
 */
#include "run_outcome.hpp"

#include "failure_diagnostic.hpp"
#include "fatal_stop.hpp"
#include "flash_run.hpp"
#include "interruption.hpp"
#include "output_sink.hpp"

namespace flash {

namespace {

RunOutcome outcome_of_main(const std::optional<std::string>& firmware_override,
                           const std::vector<std::string>& command_line) {
    try {
        main(firmware_override, command_line);
        return {};
    } catch (const FatalStop& stop) {
        // The explanation is built here, while the current output sink still holds the failed
        // step's attempts.
        RunOutcome outcome{RunOutcome::Kind::fatal_stop, stop.code(), stop.message(), stop.reason(), 0, {}};
        outcome.explanation =
            explain_failure(stop.reason(), current_output_sink()->kept_attempts(), current_hint_context());
        return outcome;
    } catch (const RunInterrupted& interrupted) {
        return {RunOutcome::Kind::interrupted, 1, {}, StopReason::unspecified, interrupted.signal(), {}};
    } catch (...) {
        return {RunOutcome::Kind::failure, 1, failure_diagnostic(std::current_exception()), StopReason::unspecified,
                0, {}};
    }
}

}  // namespace

RunOutcome run_main(const std::optional<std::string>& firmware_override,
                    const std::vector<std::string>& command_line) {
    RunOutcome outcome = outcome_of_main(firmware_override, command_line);
    // A signal can arrive after main has already returned or thrown something else; the run still
    // counts as interrupted, with status 1.
    if (const int signal = pending_interruption()) {
        outcome.kind = RunOutcome::Kind::interrupted;
        outcome.signal = signal;
        outcome.exit_status = 1;
    }
    return outcome;
}

}  // namespace flash
