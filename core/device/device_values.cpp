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
    for (std::size_t c = 0; c < csv.header.size(); ++c) {
        if (std::find(csv.header.begin(), csv.header.begin() + static_cast<long>(c), csv.header[c]) !=
            csv.header.begin() + static_cast<long>(c)) {
            values.error = "its header names \"" + csv.header[c] + "\" twice";
            return values;
        }
    }
    std::set<std::string> seen;
    for (const CsvRow& row : csv.rows) {
        // mass_mfg's verify_values_exist: "Number of values is not equal to
        // number of keys in file: %s at line No:%s".
        if (row.in_order.size() != csv.header.size()) {
            const auto count = [](std::size_t n, const std::string& word) {
                return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
            };
            values.error = "line " + std::to_string(row.line) + " has " + count(row.in_order.size(), "value") + " for " +
                           count(csv.header.size(), "column");
            return values;
        }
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

namespace {

// The rows a device's values fill: data and file rows without a value of their own.
bool filled_per_device(const NvsRow& row) { return row.type != "namespace" && row.value.empty(); }

}  // namespace

std::string values_template_mismatch(const DeviceValues& values, const std::vector<NvsRow>& template_rows,
                                     const std::string& template_name) {
    const auto has_column = [&](const std::string& key) {
        return std::find(values.columns.begin(), values.columns.end(), key) != values.columns.end();
    };
    // mass_mfg's verify_keys_exist: "Key:` key ` at line no: N in config file
    // is not found in values file." Its config rows have no value at all;
    // ours are filled only where the template leaves the value empty.
    for (const NvsRow& row : template_rows) {
        if (filled_per_device(row) && !has_column(row.key)) {
            return "its header has no \"" + row.key + "\" column, which line " + std::to_string(row.line) + " of " +
                   template_name + " leaves empty";
        }
    }
    // mass_mfg passes over a column its config does not name (its file
    // identifier, "id"); here that is only the key column: any other such
    // column (a misspelt key) would be dropped without a word.
    for (const std::string& column : values.columns) {
        if (column == values.key_column) continue;
        const NvsRow* named = nullptr;
        for (const NvsRow& row : template_rows) {
            if (row.type == "namespace" || row.key != column) continue;
            named = &row;
            if (filled_per_device(row)) break;
        }
        if (named == nullptr) return "its column \"" + column + "\" is no key of " + template_name;
        if (!filled_per_device(*named)) {
            return "its column \"" + column + "\" would not be used: line " + std::to_string(named->line) + " of " +
                   template_name + " gives " + column + " its own value";
        }
    }
    for (const CsvRow& row : values.rows) {
        for (const NvsRow& key : template_rows) {
            if (filled_per_device(key) && row.field(key.key).value_or("").empty()) {
                return "line " + std::to_string(row.line) + " has no " + key.key;
            }
        }
    }
    return {};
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
