/*
 * Decides what one invocation does, in this order: a device job when the only argument is the
 * device-run option, the usage or version text, a read of the record for --report or --csv,
 * loading the shared values, or else the station. Each usage error prints the message and the
 * usage and returns 2.
 */
#include "line_program.hpp"

#include "device_data.hpp"
#include "device_job.hpp"
#include "job_request.hpp"
#include "line_options.hpp"
#include "line_system.hpp"
#include "record_reading.hpp"
#include "station.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace flash_line {

int run_line(int argc, char** argv, const flash::RunEnvironment& environment) {
    // argv[0] is skipped when present; with argc 0 the list is empty and goes to the parser.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The station's own writes report a closed output; they never kill it.
    keep_running_on_closed_output();
    // The device-run option counts only when it stands alone; with any other argument it goes
    // through the option parser like the rest.
    if (arguments.size() == 1 && arguments[0] == DEVICE_RUN_OPTION) {
        const ReadJobRequest read = receive_job_request(STDIN_FILENO, JOB_REQUEST_WAIT);
        if (!read.request) {
            std::fprintf(stderr, "dorvane-flash-line: %s\n", read.error.c_str());
            return 2;
        }
        // The status descriptor comes from the request: fixed on POSIX, the inherited handle the
        // station named on Windows.
        return run_device_job(*read.request, job_status_descriptor(*read.request), environment);
    }
    const ParsedOptions parsed = parse_line_options(arguments);
    if (parsed.help || parsed.version) {
        std::fputs(parsed.help ? LINE_USAGE : LINE_VERSION, stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "dorvane-flash-line: %s\n%s", parsed.error.c_str(), LINE_USAGE);
        return 2;
    }
    // --report or --csv wins over --load-values, and both end before any station runs.
    if (parsed.options->report || parsed.options->csv) return read_record(*parsed.options);
    if (parsed.options->load_values) return load_shared_values(*parsed.options);
    LineOptions options = *parsed.options;
    // Only the station gets the caller's environment, which is how a test supplies its own port
    // listing.
    options.environment = environment;
    return run_station(options);
}

}  // namespace flash_line
