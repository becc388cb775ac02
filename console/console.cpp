#include "console.hpp"

#include "explain/diagnostic.hpp"
#include "platform/interruption.hpp"
#include "platform/process_signals.hpp"
#include "plan/config.hpp"
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "record/record_place.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace flash {

int run_console(int argc, char** argv, RunEnvironment environment) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A closed pipe on standard output is reported by the sink, not by a
    // silent death in the middle of the plan.
    ignore_broken_pipe_signal();
    std::optional<InterruptionGuard> guard;
    try {
        guard.emplace();
    } catch (const std::exception&) {
        // Without the handlers a signal could leave esptool writing alone.
        std::fprintf(stderr, "%s\n", failure_diagnostic(std::current_exception()).c_str());
        return 1;
    }
    Run run(std::move(environment));
    const RunOutcome outcome = run_main(run, std::nullopt, arguments);
    record_run_if_asked(run.config(), outcome, "console", run.environment().list_ports);
    switch (outcome.kind) {
        case RunOutcome::Kind::interrupted:
            end_by_interruption(outcome.signal, outcome.device_written, outcome.device_verified);
        case RunOutcome::Kind::failure:
            std::fprintf(stderr, "%s\n", outcome.message.c_str());
            std::fflush(stderr);
            break;
        case RunOutcome::Kind::done:
        case RunOutcome::Kind::fatal_stop:  // its message is already on standard error
            break;
    }
    return outcome.exit_status;
}

}  // namespace flash
