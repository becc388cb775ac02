/*
 * Splits CSV text into records the way Python's csv module's default dialect does, then pairs each
 * record after the first with the header's column names. lines_of first cuts the text into
 * numbered physical lines, dropping comment lines when asked, and read_csv_rows walks them
 * character by character, joining following lines while a quoted field is open. An error ends the
 * read before the header is stored, so it comes back with header and rows empty and only the error
 * set.
 */
#include "device/csv_rows.hpp"

namespace flash {

// Looks the name up in the map, so a column the row is too short for gives an empty optional,
// while a present but blank field gives an empty string.
std::optional<std::string> CsvRow::field(const std::string& column) const {
    const auto it = fields.find(column);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

namespace {

struct Line {
    int number;
    std::string text;  // without its line break
};

// Physical lines, "\r\n" and "\r" read as "\n" as Python's text mode does.
std::vector<Line> lines_of(std::string_view text, bool skip_comments) {
    std::vector<Line> lines;
    // Numbers count every physical line, skipped comment lines too, so a row's number matches its
    // line in the file.
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        ++number;
        std::string line(text.substr(at, end - at));
        // Only a '#' in the first column marks a comment, and it is tested before quotes are
        // parsed, so such a line inside a quoted field is dropped as well.
        if (!(skip_comments && line.starts_with('#'))) lines.push_back({number, std::move(line)});
        at = end;
        // One '\r' and then one '\n' are consumed, so "\r\n" is a single break while "\n\r" ends
        // two lines; text ending in a break yields no empty last line.
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
    }
    return lines;
}

}  // namespace

CsvRows read_csv_rows(std::string_view text, bool skip_comments) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a spreadsheet's byte order mark
    CsvRows result;
    const std::vector<Line> lines = lines_of(text, skip_comments);
    std::vector<std::vector<std::string>> records;
    std::vector<int> starts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> fields{""};
        bool quoted = false, was_quoted = false;
        const int start = lines[i].number;
        std::string line = lines[i].text;
        for (std::size_t at = 0;; ++at) {
            if (at == line.size()) {
                if (!quoted) break;
                if (i + 1 == lines.size()) {
                    result.error = "line " + std::to_string(start) + ": a quoted field is not closed";
                    return result;
                }
                fields.back() += '\n';
                line = lines[++i].text;
                // Setting at to the largest size_t makes the loop's ++at wrap to 0, so the joined
                // line is read from its start, with the break inside the quotes kept as one '\n'.
                at = static_cast<std::size_t>(-1);
                continue;
            }
            const char c = line[at];
            if (quoted) {
                if (c == '"' && at + 1 < line.size() && line[at + 1] == '"') {
                    fields.back() += '"';
                    ++at;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    fields.back() += c;
                }
            } else if (c == ',') {
                fields.emplace_back();
                was_quoted = false;
            } else if (c == '"' && fields.back().empty() && !was_quoted) {
                quoted = was_quoted = true;
            } else {
                fields.back() += c;
            }
        }
        // A line holding only "" is kept as a record with one empty field, since was_quoted marks
        // it.
        if (fields.size() == 1 && fields.front().empty() && !was_quoted) continue;  // a blank line
        records.push_back(std::move(fields));
        starts.push_back(start);
    }
    if (records.empty()) {
        result.error = "it has no header line";
        return result;
    }
    result.header = records.front();
    for (std::size_t r = 1; r < records.size(); ++r) {
        CsvRow row;
        row.line = starts[r];
        row.in_order = records[r];
        // Extra fields stay only in in_order; a column the row lacks gets no map entry, and for a
        // header naming a column twice emplace keeps the first field.
        for (std::size_t c = 0; c < result.header.size() && c < records[r].size(); ++c) {
            row.fields.emplace(result.header[c], records[r][c]);
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

}  // namespace flash
