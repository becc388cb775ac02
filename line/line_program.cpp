#include "line_program.hpp"

#include "device_data.hpp"
#include "device_job.hpp"
#include "line_options.hpp"
#include "record_reading.hpp"
#include "station.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace flash_line {

int run_line(int argc, char** argv, const flash::RunEnvironment& environment) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The station's own writes report a closed output; they never kill it.
    std::signal(SIGPIPE, SIG_IGN);
    // The station's name comes last, after the device data when there is some.
    if ((arguments.size() == 8 || arguments.size() == 14) && arguments[0] == DEVICE_RUN_OPTION) {
        std::optional<DeviceDataOptions> device_data;
        if (arguments.size() == 14) {
            const auto given = [&](std::size_t i) { return arguments[i] == NO_VALUE_WORD ? std::string() : arguments[i]; };
            DeviceDataOptions data;
            data.template_path = arguments[7];
            data.values_path = given(8);
            data.partition = arguments[9];
            data.key_column = given(10);
            data.leases_record = given(11);
            data.new_values = arguments[12] == NEW_VALUES_WORD;
            device_data = data;
        }
        return run_device_job(arguments[1], arguments[2], arguments[3], std::atoi(arguments[4].c_str()),
                              arguments[5].starts_with(BOOT_CHECK_WORD), arguments[6], device_data, arguments.back(),
                              !arguments[5].ends_with(NO_CHAIN_SUFFIX), environment);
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
    if (parsed.options->report || parsed.options->csv) return read_record(*parsed.options);
    if (parsed.options->load_values) return load_shared_values(*parsed.options);
    LineOptions options = *parsed.options;
    options.environment = environment;
    return run_station(options);
}

}  // namespace flash_line
