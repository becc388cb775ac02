/*
 * Turns a record's summary into the plain-text report and its rows into CSV. report_text walks the
 * summary's day rows, which it expects ordered so that rows of one day and image are adjacent. It
 * prints a heading per image, one count line per row and the causes after each image through
 * causes_text, then the repeated MACs, the serials and, through sets_text, the flash sets. Every
 * text taken from the record passes through shown_text before it is joined in. csv_text orders its
 * columns from RECORD_COLUMNS and writes each field through csv_field.
 */
#include "record/record_report.hpp"

#include "report/shown_text.hpp"

#include <filesystem>
#include <string_view>

namespace flash {

namespace {

// A spreadsheet takes a cell that begins so for a formula: a leading quote
// keeps it text (as OWASP advises against CSV injection).
bool looks_like_formula(const std::string& value) {
    // An empty value has no first character and stays as it is; "-3" counts, so it is written as
    // "'-3".
    return !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

std::string csv_field(const std::string& raw) {
    // The quote is added before the check for quoting, so "=a,b" comes out as "\"'=a,b\"".
    const std::string value = looks_like_formula(raw) ? "'" + raw : raw;
    // A value with no comma, quote, CR or LF is written bare.
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    // Each quote is doubled inside the enclosing quotes: say "hi" becomes "say ""hi""" before the
    // outer pair is added.
    for (const char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::string image_label(const std::string& project, const std::string& version, const std::string& image_path,
                        const std::string& image_sha256) {
    // Without a project name, the image file's name stands in, so "/images/app.bin" gives
    // "app.bin". With one, the project and version are joined by a space.
    std::string label = project.empty() ? std::filesystem::path(image_path).filename().string() : project + " " + version;
    label = shown_text(label);  // the image's own words: no control codes reach the terminal
    // shown_text may leave nothing, for example with no project and an empty image path, so a
    // placeholder is used.
    if (label.empty()) label = "(unknown image)";
    // Only the digest's first 12 characters are shown; a shorter digest is shown whole.
    if (!image_sha256.empty()) label += "  sha256 " + shown_text(image_sha256.substr(0, 12));
    return label;
}

std::string causes_text(const std::vector<RecordSummary::CauseCount>& causes, const std::string& day,
                        const std::string& image_sha256) {
    std::string text;
    // Two passes over every cause: failures (refused false) first, then refusals. A heading is
    // written only before its first match, and the result is empty when nothing matches this day
    // and image.
    for (const bool refusals : {false, true}) {
        bool heading = false;
        for (const auto& cause : causes) {
            if (cause.day != day || cause.image_sha256 != image_sha256 || cause.refused != refusals) continue;
            if (!heading) text += refusals ? "  refusals by cause:\n" : "  failures by cause:\n";
            heading = true;
            text += "    " + std::to_string(cause.count) + "  " +
                    (cause.cause.empty() ? "(no cause recorded)" : shown_text(cause.cause)) + "\n";
        }
    }
    return text;
}

std::string sets_text(const std::vector<RecordSummary::SetHeld>& sets) {
    if (sets.empty()) return {};
    std::vector<std::string> lines;
    std::string set, held;
    long flashed = 0;
    const auto close = [&] {
        if (!held.empty()) lines.back() += std::to_string(flashed) + " controllers (" + held + ")\n";
        held.clear();
        flashed = 0;
    };
    for (const auto& row : sets) {
        // The lines.empty() test starts a set on the first row even when its digest equals the
        // empty initial `set`.
        if (lines.empty() || row.set_sha256 != set) {
            // Finishes the previous set's line. On the first row `held` is empty, so nothing is
            // written.
            close();
            set = row.set_sha256;
            const std::string label = row.project.empty() ? std::string() : "  " + shown_text(row.project + " " + row.version);
            lines.push_back("  sha256 " + shown_text(set.substr(0, 12)) + label + ": ");
        }
        // The rows of one set accumulate, so set rows "blank 3" and "single-app layout 2" give "5
        // controllers (blank 3, single-app layout 2)".
        held += (held.empty() ? "" : ", ") + (row.held_before.empty() ? std::string("(not read)") : shown_text(row.held_before)) +
                " " + std::to_string(row.flashed);
        flashed += row.flashed;
    }
    // The last set is closed here, since no later row closes it.
    close();
    // One count per group of adjacent rows with the same set digest.
    std::string text = "\nFlash sets provisioned: " + std::to_string(lines.size()) + "\n";
    for (const std::string& line : lines) text += line;
    return text;
}

std::string report_text(const std::string& heading, const std::string& since, const RecordSummary& summary) {
    const bool by_station = summary.grouping == ReportGrouping::by_station;
    std::string text = heading + "\n";
    text += (since.empty() ? std::string("All runs") : "Runs since " + shown_text(since)) + ": " + std::to_string(summary.runs) + "\n";
    for (std::size_t i = 0; i < summary.days.size(); ++i) {
        const auto& row = summary.days[i];
        // By station, for rows (d1,A,s1), (d1,A,s2), (d1,B,s1): row 0 is first of its image, row 1
        // last, and row 2 both. The heading goes above row 0 and row 2, and the causes go after
        // row 1 and row 2.
        const bool first_of_image =
            i == 0 || summary.days[i - 1].day != row.day || summary.days[i - 1].image_sha256 != row.image_sha256;
        const bool last_of_image = i + 1 == summary.days.size() || summary.days[i + 1].day != row.day ||
                                   summary.days[i + 1].image_sha256 != row.image_sha256;
        // By image, every row is an image of its own.
        if (!by_station || first_of_image) {
            text += "\n" + shown_text(row.day) + "  " + image_label(row.project, row.version, row.image_path, row.image_sha256) +
                    "\n";
        }
        text += "  " + (by_station ? shown_text(row.station) + ": " : std::string()) + "flashed " +
                std::to_string(row.flashed) + ", failed " + std::to_string(row.failed) + ", refused " +
                std::to_string(row.refused) + ", interrupted " + std::to_string(row.interrupted) + "\n";
        if (!by_station || last_of_image) text += causes_text(summary.causes, row.day, row.image_sha256);
    }
    text += "\nControllers flashed more than once (same MAC): ";
    if (summary.repeated.empty()) {
        text += "none\n";
    } else {
        text += std::to_string(summary.repeated.size()) + "\n";
        for (const auto& mac : summary.repeated) {
            // The station count is shown only by station.
            const std::string stations = " at " + std::to_string(mac.stations) + (mac.stations == 1 ? " station" : " stations");
            text += "  " + shown_text(mac.mac) + "  flashed " + std::to_string(mac.flashed) + " times" +
                    (by_station ? stations : std::string()) + ", last " + shown_text(mac.last) + "\n";
        }
    }
    // Only where per-device data was written.
    if (!summary.serials.empty()) {
        text += "\nSerials by MAC: " + std::to_string(summary.serials.size()) + "\n";
        for (const auto& serial : summary.serials) {
            text += "  " + shown_text(serial.mac) + "  " + shown_text(serial.serial) + "  " +
                    (by_station ? shown_text(serial.station) + "  " : std::string()) + shown_text(serial.last) + "\n";
        }
    }
    // sets_text is empty when no set was provisioned, so the report then ends with the serials or
    // the repeated MACs.
    return text + sets_text(summary.sets);
}

std::string csv_text(const std::vector<RecordRow>& rows) {
    // The record's columns in their order, but the serial beside the MAC.
    std::vector<const RecordColumn*> columns;
    // The serial is skipped where it stands in RECORD_COLUMNS and put right after mac instead.
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (std::string_view(column.name) == "serial") continue;
        columns.push_back(&column);
        if (std::string_view(column.name) == "mac") {
            for (const RecordColumn& serial : RECORD_COLUMNS) {
                if (std::string_view(serial.name) == "serial") columns.push_back(&serial);
            }
        }
    }
    std::string text;
    // The header takes the column names as they are; only data fields go through csv_field.
    for (std::size_t i = 0; i < columns.size(); ++i) text += std::string(i ? "," : "") + columns[i]->name;
    text += "\r\n";
    for (const RecordRow& row : rows) {
        // Each column's member pointer reads that field from the row, so the header and the data
        // keep one order.
        for (std::size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + csv_field(row.*columns[i]->field);
        text += "\r\n";
    }
    return text;
}

}  // namespace flash
