#include "line_options.hpp"

#include <charconv>

#include <getopt.h>

namespace flash_line {

const char* const LINE_VERSION = "dorvane-flash-line " DORVANE_VERSION "\n";

const char* const LINE_USAGE =
    "Usage: dorvane-flash-line [--once] [--jobs N] [--log-dir DIR] [--no-boot-check] [IMAGE]\n"
    "Flashes every Dorvane X controller connected over USB, each on its own.\n"
    "\n"
    "  (default)      station mode: flash each controller as it is plugged in, until Ctrl-C\n"
    "  --once         flash the controllers connected now, then end\n"
    "  -j, --jobs N   at most N probes and runs at once (default 8)\n"
    "  --log-dir DIR  one log per device and run there (default dorvane-flash-logs)\n"
    "  --no-boot-check  write and verify only: no layout check before the first erase,\n"
    "                 no start check after the last verify\n"
    "  --version      the program's version\n"
    "  IMAGE          the firmware; without it, as the console program finds it\n"
    "                 (after --, a name that starts with \"-\")\n"
    "\n"
    "Exit status with --once: 0 when at least one controller was found and every\n"
    "one found was flashed and verified, 1 otherwise, 2 for a usage error.\n";

namespace {

enum LongOnly { ONCE = 1000, LOG_DIR, VERSION, NO_BOOT_CHECK };

const option LONG_OPTIONS[] = {
    {"once", no_argument, nullptr, ONCE},
    {"jobs", required_argument, nullptr, 'j'},
    {"log-dir", required_argument, nullptr, LOG_DIR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION},
    {"no-boot-check", no_argument, nullptr, NO_BOOT_CHECK},
    {nullptr, 0, nullptr, 0},
};

ParsedOptions usage_error(std::string message) { return {std::nullopt, std::move(message), false, false}; }

std::optional<int> jobs_value(const std::string& value) {
    int jobs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (ec != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > 64) return std::nullopt;
    return jobs;
}

}  // namespace

ParsedOptions parse_line_options(const std::vector<std::string>& arguments) {
    // getopt_long reads a C argument vector and keeps its place in globals:
    // a vector of our own, and a fresh start each time.
    std::vector<std::string> words{"dorvane-flash-line"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    optind = 0;
    opterr = 0;

    LineOptions options;
    while (true) {
        const int previous = optind == 0 ? 1 : optind;
        const int choice = ::getopt_long(argc, argv.data(), ":hj:", LONG_OPTIONS, nullptr);
        if (choice == -1) break;
        switch (choice) {
            case 'h':
                return {std::nullopt, "", true, false};
            case VERSION:
                return {std::nullopt, "", false, true};
            case ONCE:
                options.once = true;
                break;
            case NO_BOOT_CHECK:
                options.boot_check = false;
                break;
            case 'j': {
                const std::optional<int> jobs = jobs_value(optarg);
                if (!jobs) return usage_error("--jobs takes a number from 1 to 64, not \"" + std::string(optarg) + "\"");
                options.jobs = *jobs;
                break;
            }
            case LOG_DIR:
                if (*optarg == '\0') return usage_error("--log-dir needs a folder");
                options.log_dir = optarg;
                break;
            case ':':
                return usage_error(optopt == LOG_DIR ? "--log-dir needs a folder" : "--jobs needs a number");
            default:
                return usage_error("unknown option " + std::string(argv[static_cast<std::size_t>(previous)]));
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (options.image) return usage_error("only one image can be given");
        options.image = argv[static_cast<std::size_t>(i)];
    }
    return {options, "", false, false};
}

}  // namespace flash_line
