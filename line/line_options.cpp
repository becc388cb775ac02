#include "line_options.hpp"

#include <charconv>

namespace flash_line {

const char* const LINE_USAGE =
    "Usage: dorvane-flash-line [--once] [--jobs N] [--log-dir DIR] [IMAGE]\n"
    "Flashes every Dorvane X controller connected over USB, each on its own.\n"
    "\n"
    "  (default)      station mode: flash each controller as it is plugged in, until Ctrl-C\n"
    "  --once         flash the controllers connected now, then end\n"
    "  --jobs N       at most N probes and runs at once (default 8)\n"
    "  --log-dir DIR  one log per device and run there (default dorvane-flash-logs)\n"
    "  IMAGE          the firmware; without it, as the console program finds it\n"
    "\n"
    "Exit status with --once: 0 when at least one controller was found and every\n"
    "one found was flashed and verified, 1 otherwise, 2 for a usage error.\n";

ParsedOptions parse_line_options(const std::vector<std::string>& arguments) {
    LineOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--help") return {std::nullopt, "", true};
        if (argument == "--once") {
            options.once = true;
        } else if (argument == "--jobs") {
            if (!has_value) return {std::nullopt, "--jobs needs a number", false};
            const std::string& value = arguments[++i];
            int jobs = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
            if (ec != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > 64) {
                return {std::nullopt, "--jobs takes a number from 1 to 64, not \"" + value + "\"", false};
            }
            options.jobs = jobs;
        } else if (argument == "--log-dir") {
            if (!has_value || arguments[i + 1].empty()) return {std::nullopt, "--log-dir needs a folder", false};
            options.log_dir = arguments[++i];
        } else if (argument.starts_with("-") && argument != "-") {
            return {std::nullopt, "unknown option " + argument, false};
        } else if (options.image) {
            return {std::nullopt, "only one image can be given", false};
        } else {
            options.image = argument;
        }
    }
    return {options, "", false};
}

}  // namespace flash_line
