/*
 * Turns a run body into a RunOutcome. outcome_of runs the body and sorts how it ended;
 * run_and_report adds what the run's record saw; cause_in_one_line flattens an outcome into one
 * line. A fatal stop is written as an error item and explained from the record's attempts. An
 * interruption or any other exception gives exit status 1.
 */
#include "plan/run_outcome.hpp"

#include "esptool/run_record.hpp"
#include "explain/diagnostic.hpp"
#include "report/fatal_stop.hpp"
#include "report/shown_text.hpp"
#include "plan/flash_run.hpp"
#include "plan/run.hpp"
#include "platform/interruption.hpp"

namespace flash {

namespace {

RunOutcome outcome_of(const std::function<void()>& body, const Run& run) {
    // Held by reference, so notes the body adds are seen by the explanation.
    const RunRecord& record = run.record();
    try {
        body();
        return {};
    } catch (const FatalStop& stop) {
        run.write_error_item("\n❌ " + stop.message() + "\n");
        RunOutcome outcome;
        outcome.kind = RunOutcome::Kind::fatal_stop;
        outcome.exit_status = stop.code();
        outcome.message = stop.message();
        outcome.reason = stop.reason();
        outcome.explanation =
            explain_failure(stop.reason(), record.attempts(), hint_context(run.place()));
        // A start that went wrong is told by what the controller printed.
        if (stop_reason_facts(stop.reason()).start_log) {
            std::string printed = "The controller printed after its reset:\n";
            for (const auto& line : record.start_log()) printed += (line.empty() ? "" : "  ") + shown_text(line) + "\n";
            outcome.explanation.details = printed;
        }
        return outcome;
    } catch (const RunInterrupted& interrupted) {
        RunOutcome outcome;
        outcome.kind = RunOutcome::Kind::interrupted;
        outcome.exit_status = 1;
        outcome.signal = interrupted.signal();
        return outcome;
    } catch (...) {
        // Any other exception, including one not derived from std::exception, becomes a failure
        // whose message is the diagnostic text.
        return failure_outcome(failure_diagnostic(std::current_exception()));
    }
}

}  // namespace

RunOutcome failure_outcome(std::string diagnostic) {
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::failure;
    outcome.exit_status = 1;
    outcome.message = std::move(diagnostic);
    return outcome;
}

RunOutcome run_main(Run& run, const std::optional<std::string>& firmware_override,
                    const std::vector<std::string>& command_line) {
    return run_and_report(run, [&] { main(run, firmware_override, command_line); });
}

RunOutcome run_and_report(Run& run, const std::function<void()>& body) {
    const RunRecord& record = run.record();
    RunOutcome outcome = outcome_of(body, run);
    // Filled whatever the kind, so even a stopped run reports whether writing began and whether
    // the slots were verified.
    outcome.device_written = record.device_step_started();
    outcome.device_verified = record.slots_verified();
    outcome.facts = record.facts();
    // A pending interruption overrides a body that returned or stopped fatally. The earlier
    // message and explanation are kept, but the kind and exit status change.
    if (const int signal = pending_interruption()) {
        outcome.kind = RunOutcome::Kind::interrupted;
        outcome.signal = signal;
        outcome.exit_status = 1;
    }
    return outcome;
}

}  // namespace flash

namespace flash {

std::string cause_in_one_line(const RunOutcome& outcome) {
    std::string cause = outcome.message;
    const std::string& summary = outcome.explanation.summary;
    // Only the summary's first line is added. For the message "Port busy." with the summary "Close
    // it.\nRetry.", the result is "Port busy. Close it.". Newlines left in the message then become
    // spaces.
    if (!summary.empty()) cause += " " + summary.substr(0, summary.find('\n'));
    for (auto& c : cause) c = c == '\n' ? ' ' : c;
    return cause;
}

}  // namespace flash
