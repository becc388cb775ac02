#include "device/device_values.hpp"

#include <algorithm>
#include <set>

namespace flash {

namespace {

void replace_all(std::string& text, const std::string& name, const std::string& value) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
}

std::string without_colons(std::string mac) {
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    return mac;
}

}  // namespace

DeviceValues read_device_values(const std::string& text, const std::string& key_column) {
    DeviceValues values;
    const CsvRows csv = read_csv_rows(text, /*skip_comments=*/false);
    if (!csv.error.empty()) {
        values.error = csv.error;
        return values;
    }
    values.columns = csv.header;
    values.key_column = key_column.empty() ? (csv.header.empty() ? std::string() : csv.header.front()) : key_column;
    if (values.key_column.empty() ||
        std::find(csv.header.begin(), csv.header.end(), values.key_column) == csv.header.end()) {
        values.error = "its header names no \"" + values.key_column + "\" column";
        return values;
    }
    std::set<std::string> seen;
    for (const CsvRow& row : csv.rows) {
        const std::string key = row.field(values.key_column).value_or("");
        if (key.empty()) {
            values.error = "line " + std::to_string(row.line) + " has no " + values.key_column;
            return values;
        }
        if (!seen.insert(key).second) {
            values.error = "line " + std::to_string(row.line) + ": " + values.key_column + " " + key +
                           " stands in an earlier row too";
            return values;
        }
        values.rows.push_back(row);
    }
    if (values.rows.empty()) values.error = "it has no rows";
    return values;
}

std::vector<NvsRow> rows_for_device(const std::vector<NvsRow>& template_rows, const CsvRow* device_row,
                                    const DeviceFacts& facts) {
    std::vector<NvsRow> rows = template_rows;
    for (NvsRow& row : rows) {
        if (row.type == "namespace") continue;
        if (row.value.empty() && device_row != nullptr) {
            if (const auto value = device_row->field(row.key)) {
                row.value = *value;
                continue;  // a device's own value is taken as it stands
            }
        }
        replace_all(row.value, "{mac_hex}", without_colons(facts.mac));
        replace_all(row.value, "{mac}", facts.mac);
        replace_all(row.value, "{chip}", facts.chip);
        replace_all(row.value, "{run_id}", facts.run_id);
    }
    return rows;
}

}  // namespace flash
