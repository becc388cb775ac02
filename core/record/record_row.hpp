#pragma once

#include "plan/ports.hpp"
#include "plan/run_outcome.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace flash {

// One run that reached a device, as the record keeps it. Every field is
// text as shown; times are UTC in ISO 8601 ("2026-12-16T15:15:46Z").
struct RecordRow {
    std::string started_at, ended_at, duration_s;
    std::string station, program, port, usb_serial, usb_vendor_id, usb_product_id;
    std::string chip, revision, mac, flash_size;
    std::string image_path, image_size, image_sha256, project, version;
    std::string outcome;  // flashed, failed, interrupted, refused
    std::string stop_reason, cause, start_check, log_path;
    std::string tool_version, esptool_version;
    // The security state where it was read: "on", "off"; flash encryption
    // "on (development mode)" or "on (release mode)" where the chip tells.
    std::string flash_encryption, secure_boot, secure_download_mode;
    // The run's own id (a UUID the station made); with per-device data, the
    // values file's row it used (its key column's value, the file, the line)
    // and the SHA-256 of the NVS image written.
    std::string run_id, serial, values_file, values_line, nvs_sha256;
    // What was written: "update" (the app into both slots) or "provision"
    // (a whole flash set), the set's SHA-256 over its files in offset order,
    // and what the controller held before ("blank", "single-app layout", …).
    std::string plan, set_sha256, held_before;

    bool operator==(const RecordRow&) const = default;
};

// The record's columns in their order: what both records' tables, both
// inserts and the CSV are made from. Each with its type in the local record
// (SQLite) and in the central one (PostgreSQL), and the local schema
// version that brought it.
struct RecordColumn {
    const char* name;
    const char* sqlite_type;
    const char* central_type;
    std::string RecordRow::*field;
    int since = 1;

    // The central type without its constraints: "timestamptz", "text", …
    std::string_view central_bare_type() const {
        const std::string_view type = central_type;
        return type.substr(0, type.find(' '));
    }
};
extern const std::array<RecordColumn, 36> RECORD_COLUMNS;
// "started_at, ended_at, …", or with `numbered` "?1, ?2, …", for SQL.
std::string record_column_list(bool numbered);

// Where and by what a run was made, beside what the run itself knew.
struct RecordPlace {
    std::string program;  // console, window, line
    std::string tool_version;
    std::string log_path;    // empty when the run has no log of its own
    SerialPortInfo port{};   // the port's USB identity, where the system gives it
    std::string run_id = {};  // empty where the program makes none
    std::string station = {};  // empty: this machine's name
    struct DeviceData {
        std::string serial, values_file, values_line, nvs_sha256;
    } device_data{};
    // A whole flash set's run: its digest, and what the controller held.
    struct Provision {
        std::string set_sha256, held_before;
    } provision{};
};

// The row for a run that reached a device; none (nullopt) for a run whose
// device never answered.
std::optional<RecordRow> row_of_run(const RunOutcome& outcome, const RecordPlace& place);

// How the record names the run's outcome: flashed, failed, interrupted, or
// refused (the tool turned the controller down before writing to it).
const char* record_outcome(const RunOutcome& outcome);

// This machine's name.
std::string station_name();

}  // namespace flash
