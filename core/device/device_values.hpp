#pragma once

#include "device/csv_rows.hpp"
#include "device/nvs_image.hpp"

#include <string>
#include <vector>

// Per-device data as ESP-IDF's mass_mfg takes it: a template in the NVS
// generator's CSV form, and a values file with one row per device whose
// columns are keys of the template.
namespace flash {

struct DeviceValues {
    std::vector<std::string> columns;
    std::vector<CsvRow> rows;
    std::string key_column;  // what names a row for good: by default the first column (the serial number)
    std::string error;       // empty when read
};

// The values file's rows. A row without a value in its key column, or with
// one another row has too, makes the file refused: a row is claimed by it;
// so does a column named twice, or a row with more or fewer fields than the
// header has columns.
DeviceValues read_device_values(const std::string& text, const std::string& key_column = {});

// Why `values` cannot fill `template_rows` (`template_name` for the words):
// every data or file row the template leaves empty needs a column, every
// column but the key needs such a row, and every row a value in each of
// those columns. Empty when it can.
std::string values_template_mismatch(const DeviceValues& values, const std::vector<NvsRow>& template_rows,
                                     const std::string& template_name);

// The controller's own facts a template value may name: {mac} (the base
// MAC, "24:0a:c4:12:34:56"), {mac_hex} ("240ac4123456"), {chip}, {run_id}.
struct DeviceFacts {
    std::string mac, chip, run_id;
};

// The template's rows for one controller: a data or file row with no value
// takes the device row's column of the same key (where there is one); the
// facts replace their names in the template's values.
std::vector<NvsRow> rows_for_device(const std::vector<NvsRow>& template_rows, const CsvRow* device_row,
                                    const DeviceFacts& facts);

}  // namespace flash
