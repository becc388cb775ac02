/*
 * Defines the record's column table and builds a RecordRow from a finished run. RECORD_COLUMNS
 * gives each column its name, its SQLite and central types, the RecordRow field it reads and the
 * schema version that added it. record_column_list turns that table into SQL lists in the same
 * order. row_of_run copies the run's facts and the station's RecordPlace into text fields, naming
 * the outcome through record_outcome.
 */
#include "record/record_row.hpp"

#include "platform/digest.hpp"
#include "platform/host_name.hpp"
#include "platform/interruption.hpp"
#include "platform/utc_time.hpp"
#include "record/record_time.hpp"
#include "report/tenths_text.hpp"

#include <chrono>
#include <cstdio>

namespace flash {

// An entry's position is its SQL parameter number minus one and its place in inserts and tables.
// Entries without a fifth value keep since = 1, and the schema's migrations add the columns of
// each later version.
const std::array<RecordColumn, 36> RECORD_COLUMNS{{
    {"started_at", "TEXT NOT NULL", "timestamptz NOT NULL", &RecordRow::started_at},
    {"ended_at", "TEXT NOT NULL", "timestamptz NOT NULL", &RecordRow::ended_at},
    {"duration_s", "REAL", "real", &RecordRow::duration_s},
    {"station", "TEXT", "text NOT NULL", &RecordRow::station},
    {"program", "TEXT", "text", &RecordRow::program},
    {"port", "TEXT", "text", &RecordRow::port},
    {"usb_serial", "TEXT", "text", &RecordRow::usb_serial},
    {"usb_vendor_id", "TEXT", "text", &RecordRow::usb_vendor_id},
    {"usb_product_id", "TEXT", "text", &RecordRow::usb_product_id},
    {"chip", "TEXT", "text", &RecordRow::chip},
    {"revision", "TEXT", "text", &RecordRow::revision},
    {"mac", "TEXT", "text", &RecordRow::mac},
    {"flash_size", "TEXT", "text", &RecordRow::flash_size},
    {"image_path", "TEXT", "text", &RecordRow::image_path},
    {"image_size", "INTEGER", "bigint", &RecordRow::image_size},
    {"image_sha256", "TEXT", "text", &RecordRow::image_sha256},
    {"project", "TEXT", "text", &RecordRow::project},
    {"version", "TEXT", "text", &RecordRow::version},
    {"outcome", "TEXT NOT NULL", "text NOT NULL", &RecordRow::outcome},
    {"stop_reason", "TEXT", "text", &RecordRow::stop_reason},
    {"cause", "TEXT", "text", &RecordRow::cause},
    {"start_check", "TEXT", "text", &RecordRow::start_check},
    {"log_path", "TEXT", "text", &RecordRow::log_path},
    {"tool_version", "TEXT", "text", &RecordRow::tool_version},
    {"esptool_version", "TEXT", "text", &RecordRow::esptool_version},
    {"flash_encryption", "TEXT", "text", &RecordRow::flash_encryption, 2},
    {"secure_boot", "TEXT", "text", &RecordRow::secure_boot, 2},
    {"secure_download_mode", "TEXT", "text", &RecordRow::secure_download_mode, 2},
    {"run_id", "TEXT", "uuid PRIMARY KEY", &RecordRow::run_id, 3},
    {"serial", "TEXT", "text", &RecordRow::serial, 3},
    {"values_file", "TEXT", "text", &RecordRow::values_file, 3},
    {"values_line", "INTEGER", "integer", &RecordRow::values_line, 3},
    {"nvs_sha256", "TEXT", "text", &RecordRow::nvs_sha256, 3},
    {"plan", "TEXT", "text", &RecordRow::plan, 5},
    {"set_sha256", "TEXT", "text", &RecordRow::set_sha256, 5},
    {"held_before", "TEXT", "text", &RecordRow::held_before, 5},
}};

// With numbered false this gives "started_at, ended_at, …"; with true it gives "?1, ?2, …, ?36".
// Both come from one array, so each name and its parameter share a position.
std::string record_column_list(bool numbered) {
    std::string list;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        list += std::string(i ? ", " : "") + (numbered ? "?" + std::to_string(i + 1) : RECORD_COLUMNS[i].name);
    }
    return list;
}

namespace {

using SystemClock = std::chrono::system_clock;


}  // namespace

// A fatal stop is "refused" only when its reason is a refusal and nothing was written; a refusal
// after writing is "failed". The failure kind falls through to the final return.
const char* record_outcome(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case RunOutcome::Kind::done:
            return "flashed";
        case RunOutcome::Kind::interrupted:
            // Both slots hold the image; only the start went unwatched.
            return outcome.device_verified ? "flashed" : "interrupted";
        case RunOutcome::Kind::fatal_stop:
            return stop_reason_facts(outcome.reason).refusal && !outcome.device_written ? "refused" : "failed";
        case RunOutcome::Kind::failure:
            break;
    }
    return "failed";
}

std::string station_name() { return host_name(); }

std::optional<RecordRow> row_of_run(const RunOutcome& outcome, const RecordPlace& place) {
    const RunFacts& facts = outcome.facts;
    // No port means the run reached no device, so it gets no row.
    if (!facts.port) return std::nullopt;
    // The end time is taken when the row is built, so the duration runs from the recorded start to
    // this call.
    const auto ended = SystemClock::now();
    RecordRow row;
    row.started_at = utc_text(facts.started, RECORD_TIME_FORMAT);
    row.ended_at = utc_text(ended, RECORD_TIME_FORMAT);
    row.duration_s = tenths_text(ended - facts.started);
    // An empty station in the place falls back to this machine's host name.
    row.station = place.station.empty() ? station_name() : place.station;
    row.program = place.program;
    row.port = *facts.port;
    row.usb_serial = place.port.usb_serial;
    row.usb_vendor_id = place.port.usb_vendor_id;
    row.usb_product_id = place.port.usb_product_id;
    const DeviceInfo& device = facts.device;
    row.chip = device.chip.value_or("");
    // The revision is written only when both parts are known: major 3 and minor 1 give "v3.1".
    if (device.revision_major && device.revision_minor) {
        row.revision = "v" + std::to_string(*device.revision_major) + "." + std::to_string(*device.revision_minor);
    }
    row.mac = device.mac.value_or("");
    // A flash_mb of 4 gives "4MB"; an unknown size leaves the field empty.
    if (device.flash_mb) row.flash_size = std::to_string(*device.flash_mb) + "MB";
    row.esptool_version = device.esptool_version.value_or("");
    row.image_path = facts.image_path;
    // Without image facts, the size, digest, project and version stay empty, while the image path
    // is still kept.
    if (facts.image) {
        row.image_size = std::to_string(facts.image->size);
        row.image_sha256 = hex_digits(facts.image->file_digest);
        if (facts.image->description) {
            row.project = facts.image->description->project;
            row.version = facts.image->description->version;
        }
    }
    // A stop reason is written only for a fatal stop. An interrupted run's cause comes from what
    // was written and verified, "done" has none, and every other kind gets cause_in_one_line.
    row.outcome = record_outcome(outcome);
    if (outcome.kind == RunOutcome::Kind::fatal_stop) row.stop_reason = stop_reason_name(outcome.reason);
    if (outcome.kind == RunOutcome::Kind::interrupted) {
        row.cause = interruption_message(outcome.device_written, outcome.device_verified);
    } else if (outcome.kind != RunOutcome::Kind::done) {
        row.cause = cause_in_one_line(outcome);
    }
    row.start_check = facts.start_verdict;
    // With no security facts, all three security fields stay empty. The mode is appended only when
    // encryption is on and the chip says which mode it is in.
    if (const auto& security = facts.security) {
        const auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
        row.flash_encryption = on_off(security->flash_encryption);
        if (security->flash_encryption && security->flash_encryption_release) {
            row.flash_encryption += *security->flash_encryption_release ? " (release mode)" : " (development mode)";
        }
        row.secure_boot = on_off(security->secure_boot);
        row.secure_download_mode = on_off(security->secure_download_mode);
    }
    // This comes after start_check is copied from the facts, so it fills only a missing verdict.
    // Such a run counts as flashed in record_outcome while its start was never seen.
    if (outcome.kind == RunOutcome::Kind::interrupted && outcome.device_verified && row.start_check.empty()) {
        row.start_check = "unconfirmed";
    }
    row.log_path = place.log_path;
    row.tool_version = place.tool_version;
    row.run_id = place.run_id;
    row.serial = place.device_data.serial;
    row.values_file = place.device_data.values_file;
    row.values_line = place.device_data.values_line;
    row.nvs_sha256 = place.device_data.nvs_sha256;
    // The plan follows from whether a set digest was given: none means "update".
    row.plan = place.provision.set_sha256.empty() ? "update" : "provision";
    row.set_sha256 = place.provision.set_sha256;
    row.held_before = place.provision.held_before;
    return row;
}

}  // namespace flash
