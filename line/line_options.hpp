#pragma once

#include "plan/run.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flash_line {

// Per-device data: an NVS image per controller from a template in ESP-IDF's
// generator's CSV form, with values per device from a values file.
struct DeviceDataOptions {
    std::string template_path;
    std::string values_path;   // empty: the template's values for every controller
    std::string partition = "nvs";
    std::string key_column;    // the values' key column; empty: the first
    // With the central record: the local record whose leases of the shared
    // values the runs take (the values file itself is not read then).
    std::string leases_record;
    // A controller whose MAC holds a row gets that row again; with this, a new one.
    bool new_values = false;

    bool operator==(const DeviceDataOptions&) const = default;
};

struct LineOptions {
    bool once = false;
    int jobs = 8;
    std::string log_dir = "dorvane-flash-logs";
    bool boot_check = true;  // the layout before the first erase, the start after the last verify
    bool chain = true;       // each controller's esptool sessions chained, not each with a reset
    std::optional<std::string> image;
    std::optional<std::string> record;  // the record's file; beside the logs by default
    // Reading the record instead of flashing: the report, the CSV export.
    bool report = false;
    std::optional<std::string> csv;
    std::string since;  // YYYY-MM-DD; empty: every run
    std::optional<DeviceDataOptions> device_data;
    // The central record every station sends its rows to (--central, else
    // $DORVANE_CENTRAL), and this station's name in it (default: the host's).
    std::optional<std::string> central;
    std::string station;
    bool load_values = false;  // put --device-values' rows into the central record, then end
    long lease = 20;           // shared values rows kept leased ahead
    long lease_expiry = 3600;  // seconds a lease lasts centrally unless renewed
    // The program a device job runs as (with --device-run); empty: this one.
    std::string job_program;
    // How the station and its runs list the ports: the machine's unless a
    // test brings its own.
    flash::RunEnvironment environment;
};

// The record's file: --record, or record.sqlite3 in the log folder.
std::string record_path(const LineOptions& options);
// --station, or this machine's name: in the local record as in the central one.
std::string station_of(const LineOptions& options);

// The options, or the usage error's message; `help` or `version` when
// --help or --version was asked. Long options also take "--jobs=4".
struct ParsedOptions {
    std::optional<LineOptions> options;
    std::string error;
    bool help = false;
    bool version = false;
};

ParsedOptions parse_line_options(const std::vector<std::string>& arguments);

extern const char* const LINE_USAGE;
extern const char* const LINE_VERSION;

}  // namespace flash_line
