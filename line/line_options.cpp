/*
 * Turns the line program's command-line words into LineOptions, or into a usage error, a help
 * request or a version request. `parse_line_options` walks the words with getopt_long and fills
 * LineOptions and a separate DeviceDataOptions. Only after every option is read does it check how
 * the options go together, and it keeps the device data only when all of those checks pass.
 * `record_path` and `station_of` then turn empty settings into their defaults.
 */
#include "line_options.hpp"

#include "record/record_row.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <getopt.h>

namespace flash_line {

// DORVANE_VERSION must be a string literal when this file is compiled, since it is joined to the
// text around it.
const char* const LINE_VERSION = "dorvane-flash-line " DORVANE_VERSION "\n";

const char* const LINE_USAGE =
    "Usage: dorvane-flash-line [--once] [--jobs N] [--log-dir DIR] [--record FILE] [--no-boot-check] [IMAGE]\n"
    "       dorvane-flash-line [--once] [--jobs N] ... --device-data TEMPLATE.csv [--device-values FILE.csv]\n"
    "                          [--device-key COLUMN] [--device-partition NAME] [IMAGE]\n"
    "       dorvane-flash-line [--once] [--jobs N] ... [--central URL] [--station NAME] [--lease N] [IMAGE]\n"
    "       dorvane-flash-line --load-values --central URL --device-data TEMPLATE.csv --device-values FILE.csv\n"
    "       dorvane-flash-line [--report] [--csv FILE] [--since YYYY-MM-DD] [--record FILE] [--central URL]\n"
    "Flashes every Dorvane X controller connected over USB, each on its own.\n"
    "\n"
    "  (default)      station mode: flash each controller as it is plugged in, until Ctrl-C\n"
    "  --once         flash the controllers connected now, then end\n"
    "  -j, --jobs N   at most N probes and runs at once (default 8)\n"
    "  --log-dir DIR  one log per device and run there (default dorvane-flash-logs)\n"
    "  --record FILE  the record of every run (default DIR/record.sqlite3)\n"
    "  --no-boot-check  write and verify only: no layout check before the first erase,\n"
    "                 no start check after the last verify\n"
    "  --no-chain     every esptool session resets the controller, none takes over\n"
    "                 the loader the one before it left waiting\n"
    "  --device-data TEMPLATE.csv  each controller's own NVS partition, from a template\n"
    "                 in ESP-IDF's NVS generator's CSV form, in the same session\n"
    "  --device-values FILE.csv  one row per controller, its columns keys of the template;\n"
    "                 each row is given once (the record keeps which are taken)\n"
    "  --device-key COLUMN  the values' column that names a row (default: the first)\n"
    "  --new-values   a controller whose MAC already holds a row gets a new one\n"
    "                 (by default it gets the same row again)\n"
    "  --device-partition NAME  the partition it goes to (default nvs)\n"
    "  --central URL  also send every run to the central record (a PostgreSQL\n"
    "                 connection string or postgresql:// URI; default $DORVANE_CENTRAL)\n"
    "  --station NAME this station's name in the record, and in the central record\n"
    "                 (default: the host name)\n"
    "  --load-values  with --central and --device-values: put its rows into the central\n"
    "                 record once, for every station to take, then end\n"
    "  --lease N      shared values rows kept leased ahead, for an outage (default 20)\n"
    "  --lease-expiry SECONDS  a lease not renewed for that long is free again, so that\n"
    "                 a station that died gives its rows back (default 3600)\n"
    "  --report       per day and image: flashed, failed and why, controllers flashed twice\n"
    "  --csv FILE     the record's rows as CSV, for a spreadsheet\n"
    "  --since DATE   only runs from that day on (UTC) in the report and the CSV\n"
    "  --version      the program's version\n"
    "  IMAGE          the firmware; without it, as the console program finds it\n"
    "                 (after --, a name that starts with \"-\")\n"
    "\n"
    "Exit status with --once: 0 when at least one controller was found and every\n"
    "one found was flashed and verified (a refused one was not), 1 otherwise,\n"
    "2 for a usage error.\n";

namespace {

// Codes from 1000 up, so no long-only option's value can equal a character getopt_long returns for
// a short option or an error ('h', 'j', ':', '?').
enum LongOnly {
    ONCE = 1000, LOG_DIR, VERSION, NO_BOOT_CHECK, RECORD, REPORT, CSV, SINCE,
    DEVICE_DATA, DEVICE_VALUES, DEVICE_KEY, DEVICE_PARTITION, CENTRAL, STATION, LOAD_VALUES, LEASE,
    NEW_VALUES, LEASE_EXPIRY, NO_CHAIN
};

// Each entry gives what getopt_long returns for the long name; "help" and "jobs" share the codes
// of -h and -j. The all-zero entry ends the table for getopt_long.
const option LONG_OPTIONS[] = {
    {"once", no_argument, nullptr, ONCE},
    {"jobs", required_argument, nullptr, 'j'},
    {"log-dir", required_argument, nullptr, LOG_DIR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION},
    {"no-boot-check", no_argument, nullptr, NO_BOOT_CHECK},
    {"record", required_argument, nullptr, RECORD},
    {"report", no_argument, nullptr, REPORT},
    {"csv", required_argument, nullptr, CSV},
    {"since", required_argument, nullptr, SINCE},
    {"device-data", required_argument, nullptr, DEVICE_DATA},
    {"device-values", required_argument, nullptr, DEVICE_VALUES},
    {"device-key", required_argument, nullptr, DEVICE_KEY},
    {"device-partition", required_argument, nullptr, DEVICE_PARTITION},
    {"central", required_argument, nullptr, CENTRAL},
    {"station", required_argument, nullptr, STATION},
    {"load-values", no_argument, nullptr, LOAD_VALUES},
    {"lease", required_argument, nullptr, LEASE},
    {"new-values", no_argument, nullptr, NEW_VALUES},
    {"lease-expiry", required_argument, nullptr, LEASE_EXPIRY},
    {"no-chain", no_argument, nullptr, NO_CHAIN},
    {nullptr, 0, nullptr, 0},
};

// Renewed every tenth of it: no shorter than a few of the sender's pauses.
constexpr long MIN_LEASE_EXPIRY = 60;
// One week: 604800 seconds.
constexpr long MAX_LEASE_EXPIRY = 7 * 24 * 3600;

// The two flags after the message stay false: neither help nor version was asked.
ParsedOptions usage_error(std::string message) { return {std::nullopt, std::move(message), false, false}; }

// The whole text must be a decimal number from 1 to 64: "8" gives 8; "8x" fails the end check;
// "0", "65" and "" fail. A leading "+" fails too, since from_chars takes none. --lease uses the
// same range.
std::optional<int> jobs_value(const std::string& value) {
    int jobs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (ec != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > 64) return std::nullopt;
    return jobs;
}

// A calendar date as YYYY-MM-DD.
bool is_date(const std::string& text) {
    // The length and the dashes are checked first, so each stoi below sees exactly two digits.
    // Only ranges are checked after: any four-digit year, and a day from 1 to 31 in any month.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[at] < '0' || text[at] > '9') return false;
    }
    const int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Serves both an option left without its value and one given an empty value. The default case
// serves --jobs, the one option that takes a value and is not named above.
const char* missing_value(int option) {
    switch (option) {
        case LOG_DIR:
            return "--log-dir needs a folder";
        case RECORD:
            return "--record needs a file";
        case CSV:
            return "--csv needs a file";
        case SINCE:
            return "--since needs a date (YYYY-MM-DD)";
        case DEVICE_DATA:
        case DEVICE_VALUES:
            return "--device-data and --device-values need a file";
        case DEVICE_KEY:
            return "--device-key needs a column";
        case CENTRAL:
            return "--central needs a connection string or URI";
        case STATION:
            return "--station needs a name";
        case LEASE:
            return "--lease needs a number";
        case LEASE_EXPIRY:
            return "--lease-expiry needs a number of seconds";
        case DEVICE_PARTITION:
            return "--device-partition needs a partition's name";
        default:
            return "--jobs needs a number";
    }
}

}  // namespace

// Without --record, the record sits in the log folder: a log folder "logs" gives
// "logs/record.sqlite3", with the platform's separator.
std::string record_path(const LineOptions& options) {
    return options.record ? *options.record : (std::filesystem::path(options.log_dir) / "record.sqlite3").string();
}

// An empty station name means the name `flash::station_name` gives.
std::string station_of(const LineOptions& options) {
    return options.station.empty() ? flash::station_name() : options.station;
}

// The first error ends the parse. Help and version return as soon as they are met, so an error in
// a later option goes unreported.
ParsedOptions parse_line_options(const std::vector<std::string>& arguments) {
    // getopt_long reads a C argument vector and keeps its place in globals:
    // a vector of our own, and a fresh start each time.
    std::vector<std::string> words{"dorvane-flash-line"};
    // The program's name comes first because getopt_long starts reading at the second word. `argv`
    // points into `words`, so `words` must not change size after this.
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    // With glibc, 0 rather than 1 also resets the scanning state it keeps from an earlier parse.
    // opterr = 0 keeps getopt_long from printing its own messages: its errors come back as ':' or
    // '?'.
    optind = 0;
    opterr = 0;

    LineOptions options;
    DeviceDataOptions device;
    // Set by any device option, so the device rules below are checked, and the device settings
    // kept, only when one was given.
    bool device_asked = false;
    while (true) {
        // The word about to be read, for the unknown-option message; optind is 0 only before the
        // first call, when that word is the second one.
        const int previous = optind == 0 ? 1 : optind;
        // The leading ':' makes a missing value come back as ':' with optopt holding the option's
        // code, rather than as '?'.
        const int choice = ::getopt_long(argc, argv.data(), ":hj:", LONG_OPTIONS, nullptr);
        if (choice == -1) break;
        switch (choice) {
            case 'h':
                // Help is returned with no options; version, below, likewise.
                return {std::nullopt, "", true, false};
            case VERSION:
                return {std::nullopt, "", false, true};
            case ONCE:
                options.once = true;
                break;
            case NO_BOOT_CHECK:
                options.boot_check = false;
                break;
            case NO_CHAIN:
                options.chain = false;
                break;
            case 'j': {
                const std::optional<int> jobs = jobs_value(optarg);
                if (!jobs) return usage_error("--jobs takes a number from 1 to 64, not \"" + std::string(optarg) + "\"");
                options.jobs = *jobs;
                break;
            }
            case LOG_DIR:
                // An empty value, as in "--log-dir=", is refused like a missing one.
                if (*optarg == '\0') return usage_error("--log-dir needs a folder");
                options.log_dir = optarg;
                break;
            case RECORD:
            case CSV:
                if (*optarg == '\0') return usage_error(missing_value(choice));
                (choice == RECORD ? options.record : options.csv) = optarg;
                break;
            case REPORT:
                options.report = true;
                break;
            case SINCE:
                if (!is_date(optarg)) return usage_error("--since takes a date as YYYY-MM-DD, not \"" + std::string(optarg) + "\"");
                options.since = optarg;
                break;
            case DEVICE_DATA:
            case DEVICE_VALUES:
            case DEVICE_KEY:
            case DEVICE_PARTITION: {
                if (*optarg == '\0') return usage_error(missing_value(choice));
                // The device option picks which of its four fields takes the value;
                // --device-partition is the last choice.
                std::string& field = choice == DEVICE_DATA     ? device.template_path
                                     : choice == DEVICE_VALUES ? device.values_path
                                     : choice == DEVICE_KEY    ? device.key_column
                                                               : device.partition;
                field = optarg;
                device_asked = true;
                break;
            }
            case CENTRAL:
            case STATION:
                if (*optarg == '\0') return usage_error(missing_value(choice));
                if (choice == CENTRAL) {
                    options.central = optarg;
                } else {
                    options.station = optarg;
                }
                break;
            case LOAD_VALUES:
                options.load_values = true;
                break;
            case LEASE: {
                // The lease uses the jobs range, 1 to 64, which its message states.
                const std::optional<int> lease = jobs_value(optarg);
                if (!lease) return usage_error("--lease takes a number from 1 to 64, not \"" + std::string(optarg) + "\"");
                options.lease = *lease;
                break;
            }
            case NEW_VALUES:
                device.new_values = true;
                device_asked = true;
                break;
            case LEASE_EXPIRY: {
                long seconds = 0;
                const std::string_view text(optarg);
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
                // The whole text must be a number from 60 to 604800: "59" and "1h" are refused,
                // "3600" is taken.
                if (ec != std::errc() || end != text.data() + text.size() || seconds < MIN_LEASE_EXPIRY ||
                    seconds > MAX_LEASE_EXPIRY) {
                    return usage_error("--lease-expiry takes a number of seconds from " + std::to_string(MIN_LEASE_EXPIRY) +
                                       " to " +
                                       std::to_string(MAX_LEASE_EXPIRY) + ", not \"" + std::string(optarg) + "\"");
                }
                options.lease_expiry = seconds;
                break;
            }
            // An option that takes a value came last with none.
            case ':':
                return usage_error(missing_value(optopt));
            // An unknown option, or a value given to one that takes none, as in "--once=1"; the
            // message shows the whole word.
            default:
                return usage_error("unknown option " + std::string(argv[static_cast<std::size_t>(previous)]));
        }
    }
    // Report or CSV: the modes that read the record and flash nothing.
    const bool reading = options.report || options.csv;
    // The environment is read only when --central is not given, and an empty variable counts as
    // unset.
    if (!options.central) {
        if (const char* central = std::getenv("DORVANE_CENTRAL"); central && *central) options.central = central;
    }
    // Checked after the environment, so DORVANE_CENTRAL can supply the central record here.
    if (options.load_values && (!options.central || device.values_path.empty() || device.template_path.empty())) {
        return usage_error("--load-values takes --central, --device-data and --device-values");
    }
    // The first rule that fails gives the message: "--new-values" alone names --device-values, and
    // "--device-values v.csv" alone names --device-data.
    if (device_asked) {
        if (device.new_values && device.values_path.empty()) return usage_error("--new-values goes with --device-values");
        if (device.template_path.empty()) return usage_error("--device-values, --device-key and --device-partition go with --device-data");
        if (reading) return usage_error("--device-data goes with flashing, not with --report or --csv");
        // Where it goes is read from the controller's own partition table.
        if (!options.boot_check) {
            return usage_error("--device-data needs the layout check, which reads where the data goes: drop --no-boot-check");
        }
        // A key column only makes sense when there are values rows to look it up in.
        if (!device.key_column.empty() && device.values_path.empty()) return usage_error("--device-key goes with --device-values");
        // Kept only once every rule above has passed.
        options.device_data = device;
    }
    // A date only limits what the report and the CSV read.
    if (!options.since.empty() && !reading) return usage_error("--since goes with --report or --csv");
    // Reads argv, not words, because getopt_long moves the operands behind the options. After "--"
    // a name that starts with "-" is an operand too. With two images, "a.bin b.bin", the second is
    // refused.
    for (int i = optind; i < argc; ++i) {
        if (reading) return usage_error("--report and --csv take no image");
        if (options.image) return usage_error("only one image can be given");
        options.image = argv[static_cast<std::size_t>(i)];
    }
    // Neither help nor version.
    return {options, "", false, false};
}

}  // namespace flash_line
