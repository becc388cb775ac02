/*
 * Loads the per-device data a station writes into an NVS partition: a template plus its values
 * rows, taken from leases in a local record or from a values file, and can check every row by
 * building its image before any controller is touched. check_station_device_data wraps the load
 * for the station's header and counts the rows still free. Per controller, DeviceDataRun::make
 * finds this controller's earlier row or claims a new one, builds the image into a private file
 * and names the write region; settle must follow the run, to keep or give back the row make
 * claimed. load_shared_values pushes a values file's rows into the central record.
 */
#include "device_data.hpp"

#include "central/central_store.hpp"
#include "device/esp_chips.hpp"
#include "device/flash_layout.hpp"
#include "platform/digest.hpp"
#include "record/record_store.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iterator>

namespace flash_line {

namespace {

// Room enough for a template whose partition the Dorvane X layout lacks:
// its rows are checked, its size only at the controller.
constexpr std::uint32_t UNKNOWN_PARTITION_SIZE = 0x100000;

// Reads the whole file in binary, bytes as they are; nullopt only when the file cannot be opened,
// so an empty file gives an empty string.
std::optional<std::string> file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The facts a check at the start stands in for: as long as a controller's.
flash::DeviceFacts sample_facts(const std::string& chip) {
    return {"00:00:00:00:00:00", chip, "00000000-0000-4000-8000-000000000000"};
}

// Names the template and, given a row, its line in the values file and its key column's value
// (empty when the row lacks that column). A non-null row needs data.values to be set, since its
// key column is read from it.
std::string nvs_error(const flash::NvsImage& image, const flash::CsvRow* row, const DeviceData& data) {
    std::string where = flash::shown_text(data.options.template_path);
    if (row) {
        where += " with line " + std::to_string(row->line) + " of " + flash::shown_text(data.options.values_path) +
                 " (" + data.values->key_column + " " + flash::shown_text(row->field(data.values->key_column).value_or("")) + ")";
    }
    return where + ": " + flash::shown_text(image.error);
}

// A row of the shared values as a values file's row.
flash::CsvRow row_of(const flash::LeasedValues& lease) {
    flash::CsvRow row;
    row.line = lease.line;
    // Parsed without exceptions: malformed fields_json gives a discarded value that is not an
    // object, so the row keeps its line but no fields. Values that are not strings are dropped as
    // well.
    const nlohmann::json fields = nlohmann::json::parse(lease.fields_json, nullptr, false);
    if (fields.is_object()) {
        for (const auto& [column, value] : fields.items()) {
            if (value.is_string()) row.fields[column] = value.get<std::string>();
        }
    }
    return row;
}

}  // namespace

// For example "/a/b/values.csv" and "values.csv" both go by "values.csv", whatever folder each
// station keeps the file in.
std::string shared_values_name(const std::string& values_path) {
    return std::filesystem::path(values_path).filename().string();
}

// Returns the process's exit status: 1, with the reason on stderr, when the files fail their
// checks or the central record cannot take the rows; 0 after printing how many rows were added and
// how many were there already. Every row is built for an ESP32 first.
int load_shared_values(const LineOptions& options) {
    const DeviceDataOptions& given = *options.device_data;
    const LoadedDeviceData loaded = load_device_data(given, "ESP32", true);
    if (!loaded.data) {
        std::fprintf(stderr, "dorvane-flash-line: %s\n", loaded.error.c_str());
        return 1;
    }
    flash::CentralStore central(*options.central);
    std::string error;
    const flash::CentralStore::Loaded done =
        central.load_values(shared_values_name(given.values_path), loaded.data->values->rows, loaded.data->values->key_column, error);
    // A store that is not usable reports its own error instead of the call's, which may never have
    // been set.
    if (!central.usable() || !error.empty()) {
        std::fprintf(stderr, "dorvane-flash-line: %s\n", (central.usable() ? error : central.error()).c_str());
        return 1;
    }
    std::printf("%ld rows of %s loaded into the central record (%s), %ld already there\n", done.added,
                flash::shown_text(given.values_path).c_str(), central.shown_url().c_str(), done.present);
    return 0;
}

std::optional<std::uint32_t> dorvane_partition_size(const std::string& name) {
    // Only an NVS partition takes device data.
    const flash::FlashRegion* region = flash::layout_region(name);
    if (region && region->type == flash::PARTITION_DATA && region->subtype == flash::SUBTYPE_NVS) return region->size;
    return std::nullopt;
}

LoadedDeviceData load_device_data(const DeviceDataOptions& options, const std::string& chip, bool check_every_row) {
    LoadedDeviceData loaded;
    DeviceData data;
    data.options = options;
    const auto text = file_text(options.template_path);
    if (!text) {
        loaded.error = "the device data template " + flash::shown_text(options.template_path) + " cannot be read";
        return loaded;
    }
    const flash::NvsRows rows = flash::read_nvs_rows(*text);
    if (!rows.error.empty()) {
        loaded.error = flash::shown_text(options.template_path) + ": " + flash::shown_text(rows.error);
        return loaded;
    }
    data.template_rows = rows.rows;
    // Made absolute here, so that a file row's relative path does not change with the working
    // directory later.
    data.folder = std::filesystem::absolute(options.template_path).parent_path();
    if (!options.leases_record.empty()) {
        // The rows this station holds leased from the central record.
        std::string error;
        const flash::RecordStore record(options.leases_record, /*create=*/false);
        const std::vector<flash::LeasedValues> leases =
            record.usable() ? record.leases(shared_values_name(options.values_path), error) : std::vector<flash::LeasedValues>{};
        if (!record.usable() || !error.empty()) {
            loaded.error = "the leased device values cannot be read: " + flash::shown_text(record.usable() ? error : record.error());
            return loaded;
        }
        flash::DeviceValues values;
        // Leased rows come with no file header, so the key column is the option's, or "serial"
        // when the option is empty.
        values.key_column = options.key_column.empty() ? std::string("serial") : options.key_column;
        for (const flash::LeasedValues& lease : leases) {
            data.serials.push_back(lease.serial);
            data.lines.push_back(lease.line);
            values.rows.push_back(row_of(lease));
        }
        data.values = std::move(values);
    } else if (!options.values_path.empty()) {
        const auto values_text = file_text(options.values_path);
        if (!values_text) {
            loaded.error = "the device values file " + flash::shown_text(options.values_path) + " cannot be read";
            return loaded;
        }
        flash::DeviceValues values = flash::read_device_values(*values_text, options.key_column);
        // The template mismatch is checked only once the file itself reads cleanly, so the first
        // error reported is the file's own.
        if (values.error.empty()) {
            values.error = flash::values_template_mismatch(values, data.template_rows, options.template_path);
        }
        if (!values.error.empty()) {
            loaded.error = flash::shown_text(options.values_path) + ": " + flash::shown_text(values.error);
            return loaded;
        }
        for (const flash::CsvRow& row : values.rows) {
            // A row lacking the key column gets an empty serial, kept all the same so that the
            // indices stay parallel.
            data.serials.push_back(row.field(values.key_column).value_or(""));
            data.lines.push_back(row.line);
        }
        data.values = std::move(values);
    }
    if (check_every_row) {
        // The limit is the layout's partition size, or the fixed room above when the layout lacks
        // that name; the sample facts stand in for a real controller's MAC, chip and run id.
        const std::uint32_t size = dorvane_partition_size(options.partition).value_or(UNKNOWN_PARTITION_SIZE);
        const flash::DeviceFacts facts = sample_facts(chip);
        // Puts the first failing row's error into loaded and returns false; the caller then
        // returns at once, loaded.data still empty.
        const auto check = [&](const flash::CsvRow* row) {
            const flash::NvsImage image =
                flash::build_nvs_image(flash::rows_for_device(data.template_rows, row, facts), size, data.folder);
            if (!image.error.empty()) loaded.error = nvs_error(image, row, data);
            return image.error.empty();
        };
        if (data.values) {
            for (const flash::CsvRow& row : data.values->rows) {
                if (!check(&row)) return loaded;
            }
        } else if (!check(nullptr)) {
            return loaded;
        }
    }
    loaded.data = std::move(data);
    return loaded;
}

// Without device data configured, the result has no error, no summary and rows_left -1. With the
// central record, rows_left stays -1, since the local record cannot count what other stations
// hold.
StationDeviceData check_station_device_data(const LineOptions& options, unsigned image_chip_id, bool check_every_row) {
    StationDeviceData station;
    if (!options.device_data) return station;
    const DeviceDataOptions& given = *options.device_data;
    // Refused before any file is read.
    if (!options.boot_check) {
        station.error = "device data needs the layout check, which reads where the data goes";
        return station;
    }
    const LoadedDeviceData loaded = load_device_data(given, flash::chip_id_name(image_chip_id), check_every_row);
    if (!loaded.data) {
        station.error = loaded.error;
        return station;
    }
    station.summary = "Device data: " + flash::shown_text(given.partition) + " from " +
                      flash::shown_text(given.template_path);
    if (loaded.data->values && options.central) {
        station.summary += ", values from " + flash::shown_text(given.values_path) + " shared through the central record (" +
                           std::to_string(options.lease) + " rows leased ahead)";
    } else if (loaded.data->values) {
        std::error_code ec;
        const std::filesystem::path record_file = record_path(options);
        long left = static_cast<long>(loaded.data->serials.size());
        // An error while asking after the file counts as no file, so every row is then counted as
        // left.
        if (std::filesystem::exists(record_file, ec)) {
            std::string error;
            const flash::RecordStore record(record_file, /*create=*/false);
            left = record.unclaimed(loaded.data->serials, error);
            if (!error.empty()) {
                station.error = "the record cannot say which device values are taken: " + flash::shown_text(error);
                return station;
            }
        }
        station.rows_left = left;
        station.summary += ", values from " + flash::shown_text(given.values_path) + " (" + std::to_string(left) +
                           " of " + std::to_string(loaded.data->serials.size()) + " rows left)";
    }
    return station;
}

DeviceDataRun::DeviceDataRun(const DeviceData& data, std::string record_path, std::string run_id, std::string central_url)
    : data_(data), record_path_(std::move(record_path)), run_id_(std::move(run_id)), central_url_(std::move(central_url)) {}

// The data partition is looked up by label in the controller's own table; if several share the
// label, the last one found is used. claimed_ is set only when a new row is claimed here, which is
// what settle later keys on.
flash::WriteRegion DeviceDataRun::make(const flash::Run& run, const flash::FoundDevice& device) {
    const std::string& name = data_.options.partition;
    const flash::Partition* partition = nullptr;
    for (const flash::Partition& p : device.partitions) {
        if (p.type == flash::PARTITION_DATA && p.label == name) partition = &p;
    }
    if (partition == nullptr) {
        flash::die(flash::StopReason::device_no_data_partition,
                   "This controller's partition table has no data partition named " + flash::shown_text(name) +
                       " for its device data. Nothing was written.");
    }
    const flash::CsvRow* row = nullptr;
    if (data_.values) {
        const std::string mac = device.info.mac.value_or("");
        const bool shared = !data_.options.leases_record.empty();
        std::string error;
        flash::RecordStore record(record_path_, /*create=*/true);
        std::optional<std::size_t> index;
        // Without a MAC there is nothing to match a past row by, so such a controller always
        // claims a fresh row.
        if (!data_.options.new_values && !mac.empty()) {
            index = row_had_before(run, record, mac);
            // again_ is true for a local match or for a row row_had_before put into central_row_;
            // both paths skip the claim below.
            again_ = index || central_row_;
        }
        if (!again_) {
            index = record.claim_values_row(data_.serials, data_.lines, data_.options.values_path, run_id_, mac, shared,
                                            error);
            if (!error.empty()) {
                flash::die("Claiming a row of the device values failed: " + flash::shown_text(error) + ". Nothing was written.");
            }
            if (!index) {
                flash::die(flash::StopReason::device_values_used_up,
                           "Every row of " + flash::shown_text(data_.options.values_path) +
                               " is taken: no device data is left for this controller. Nothing was written.");
            }
            claimed_ = data_.serials[*index];
        }
        // No index here means the row came from the central record, whose serial row_had_before
        // has already put into recorded_.
        if (index) {
            row = &data_.values->rows[*index];
            recorded_.serial = data_.serials[*index];
        } else {
            row = &*central_row_;
        }
        recorded_.values_file = data_.options.values_path;
        recorded_.values_line = std::to_string(row->line);
        const std::string where = " (line " + recorded_.values_line + " of " + flash::shown_text(data_.options.values_path) + ")";
        run.write_item(again_ ? "🏷️ Device data: serial " + flash::shown_text(recorded_.serial) + " again" + where +
                                       ", the row MAC " + flash::shown_text(mac) +
                                       " was written with before (--new-values gives it a new one)"
                                 : "🏷️ Device data: serial " + flash::shown_text(recorded_.serial) + where + " for MAC " +
                                       flash::shown_text(mac));
    }
    // The controller's real MAC, chip and this run's id replace the sample facts used at load, and
    // the device table's partition size is the limit, not the layout's.
    const flash::DeviceFacts facts{device.info.mac.value_or(""), device.info.chip.value_or(""), run_id_};
    const flash::NvsImage image =
        flash::build_nvs_image(flash::rows_for_device(data_.template_rows, row, facts), partition->size, data_.folder);
    if (!image.error.empty()) {
        flash::die(flash::StopReason::device_no_data_partition,
                   "This controller's " + flash::shown_text(name) + " partition (" + std::to_string(partition->size) +
                       " bytes) cannot take its device data: " + flash::shown_text(image.error) + ". Nothing was written.");
    }
    // The digest of the exact bytes goes into the record, naming which image this controller got.
    recorded_.nvs_sha256 = flash::hex_digits(flash::sha256(image.bytes));
    // Kept as a member rather than a local, since the returned region names the file only by its
    // path.
    image_file_.emplace("dorvane-nvs", image.bytes);
    if (image_file_->path().empty()) {
        flash::die("No private file for the device data: " + image_file_->error() + ". Nothing was written.");
    }
    return {name, partition->offset, image_file_->path()};
}

// The local record is searched first: the first serial this MAC claimed that belongs to this
// values file gives the index. A read error stops the run only when no local match was found,
// since a match returns before the error is looked at.
std::optional<std::size_t> DeviceDataRun::row_had_before(const flash::Run& run, flash::RecordStore& record,
                                                         const std::string& mac) {
    // A controller flashed again (rework, a retry after a failure) keeps the
    // identity its label was printed with.
    std::string error;
    for (const std::string& serial : record.claimed_by(mac, error)) {
        const auto at = std::find(data_.serials.begin(), data_.serials.end(), serial);
        if (at != data_.serials.end()) return static_cast<std::size_t>(at - data_.serials.begin());
        // else a row of another values file
    }
    if (!error.empty()) {
        flash::die("Reading which row of the device values this controller had failed: " + flash::shown_text(error) +
                   ". Nothing was written.");
    }
    // Flashed at another station: the central record knows it.
    if (data_.options.leases_record.empty() || central_url_.empty()) return std::nullopt;
    flash::CentralStore central(central_url_);
    const std::optional<flash::LeasedValues> had =
        central.usable() ? central.values_of_mac(shared_values_name(data_.options.values_path), mac, error) : std::nullopt;
    // A central match returns nullopt all the same; make sees it through central_row_. A central
    // failure is only a warning in the log, and the controller claims a new row.
    if (had) {
        central_row_ = row_of(*had);
        recorded_.serial = had->serial;
    } else if (!central.usable() || !error.empty()) {
        run.write_item("⚠️ The central record cannot say whether this controller had device values before (" +
                          flash::shown_text(central.usable() ? error : central.error()) + "): it gets a new row.");
    }
    return std::nullopt;
}

// Only a row make newly claimed is settled. When nothing was written and the record agrees, the
// row is freed and recorded_ is cleared, so serial() turns empty and given_back() names it. A
// reason from the record leaves recorded_ as it was.
std::string DeviceDataRun::settle(bool written) {
    if (claimed_.empty()) return {};  // none, or the controller's own from before
    flash::RecordStore record(record_path_, /*create=*/true);
    std::string why = record.settle_claim(claimed_, run_id_, written);
    if (!written && why.empty()) {
        // Free for the next controller: this run's record names no row.
        given_back_ = claimed_;
        recorded_ = {};
    }
    return why;
}

}  // namespace flash_line
