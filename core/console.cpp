#include "console.hpp"

#include "failure_diagnostic.hpp"
#include "fatal_stop.hpp"
#include "flash_run.hpp"
#include "interruption.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace flash {

namespace {

int run_once(const std::vector<std::string>& arguments) {
    try {
        main(std::nullopt, arguments);
        return 0;
    } catch (const FatalStop& stop) {
        return stop.code();  // its message is already on standard error
    } catch (const RunInterrupted&) {
        return 1;  // ended below, by the signal
    } catch (...) {
        const std::string diagnostic = failure_diagnostic(std::current_exception());
        std::fprintf(stderr, "%s\n", diagnostic.c_str());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace

int run_console(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A closed pipe on standard output is reported by the sink, not by a
    // silent death in the middle of the plan.
    std::signal(SIGPIPE, SIG_IGN);
    InterruptionGuard guard;
    const int status = run_once(arguments);
    if (const int signal = pending_interruption()) end_by_interruption(signal);
    return status;
}

}  // namespace flash
