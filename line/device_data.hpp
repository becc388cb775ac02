#pragma once

#include "line_options.hpp"

#include "device/device_values.hpp"
#include "esptool/commands.hpp"
#include "plan/ports.hpp"
#include "platform/private_file.hpp"
#include "record/record_row.hpp"
#include "record/record_store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flash_line {

// The template and the values file a station writes per-device data from,
// read and checked.
struct DeviceData {
    DeviceDataOptions options;
    std::vector<flash::NvsRow> template_rows;
    std::filesystem::path folder;  // a file row's relative path is taken from here
    std::optional<flash::DeviceValues> values;
    std::vector<std::string> serials;  // the values rows by their key column, in the file's order
    std::vector<int> lines;            // where each of them stands
};

struct LoadedDeviceData {
    std::optional<DeviceData> data;
    std::string error;  // what is wrong, naming the file and the row
};

// With `check_every_row`, every values row (or the template alone) must give
// an image that fits the Dorvane X layout's partition of that name, for a
// controller of `chip`: a bad row is refused before any controller is touched.
LoadedDeviceData load_device_data(const DeviceDataOptions& options, const std::string& chip, bool check_every_row);

// What a station knows of its device data before any controller is touched:
// why it is refused (`error`), or the line that names it for the header.
struct StationDeviceData {
    std::string error;
    std::string summary;   // "Device data: nvs from TEMPLATE, values from FILE (12 of 40 rows left)"
    long rows_left = -1;   // -1: no values file
};
// `check_every_row`: every row built at the start; without it (a count of
// the rows left after a run), the files read only.
StationDeviceData check_station_device_data(const LineOptions& options, unsigned image_chip_id,
                                            bool check_every_row = true);

// The name a values file's rows go by in the central record: its file name.
std::string shared_values_name(const std::string& values_path);
// --load-values: the values file's rows into the central record, once.
int load_shared_values(const LineOptions& options);

// The Dorvane X layout's size for a data partition of `name` (nvs: 0x5000);
// none for a name the layout lacks.
std::optional<std::uint32_t> dorvane_partition_size(const std::string& name);

// One run's device data: the values row it claims, the image it writes.
class DeviceDataRun {
public:
    // `central_url`: where a controller flashed at another station finds
    // its row, with shared values; empty: nowhere else.
    DeviceDataRun(const DeviceData& data, std::string record_path, std::string run_id, std::string central_url = {});

    // Once the layout is read and every check has passed: the row this
    // controller's MAC was written with before (unless the options ask for a
    // new one), else claims the next free row; builds the image for this
    // controller and names the region. Says in the log which row it is.
    // Ends the run by the fatal stop, nothing written, when the table has no
    // room for it or no row is left.
    flash::WriteRegion make(const flash::Run& run, const flash::FoundDevice& device);

    // After the run: a new row stays taken when anything was written with
    // it, else it is given back. The reason when the record could not say so.
    std::string settle(bool written);

    const flash::RecordPlace::DeviceData& recorded() const { return recorded_; }
    // The controller's row once settled: its serial (empty when none, or
    // given back), and whether the controller had it before.
    const std::string& serial() const { return recorded_.serial; }
    bool again() const { return again_; }
    // The serial given back by settle(), for the log.
    const std::string& given_back() const { return given_back_; }

private:
    // The row this controller's MAC holds, here or (its row then kept in
    // `central_row_`) in the central record; none when it has none.
    std::optional<std::size_t> row_had_before(const flash::Run& run, flash::RecordStore& record, const std::string& mac);

    const DeviceData& data_;
    std::string record_path_, run_id_, central_url_;
    std::optional<flash::PrivateFile> image_file_;
    std::string claimed_;
    bool again_ = false;
    std::string given_back_;
    std::optional<flash::CsvRow> central_row_;  // a row the central record says this controller had
    flash::RecordPlace::DeviceData recorded_;
};

}  // namespace flash_line
