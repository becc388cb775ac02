#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// One row of a CSV file with a header line, as Python's csv.DictReader
// reads it: each field by its column's name (a column the row lacks is
// absent, as DictReader gives None), and the line the row began on.
struct CsvRow {
    int line = 0;
    std::map<std::string, std::string> fields;
    std::vector<std::string> in_order;  // the fields as they stand, for columns by position

    std::optional<std::string> field(const std::string& column) const;
};

struct CsvRows {
    std::vector<std::string> header;
    std::vector<CsvRow> rows;
    std::string error;  // empty when the text was read
};

// Python's default dialect: commas, fields in double quotes ("" for one),
// line breaks inside quotes kept; blank lines skipped. With
// `skip_comments`, every line that begins with '#' is left out before the
// rows are read, as ESP-IDF's NVS generator does.
CsvRows read_csv_rows(std::string_view text, bool skip_comments);

}  // namespace flash
