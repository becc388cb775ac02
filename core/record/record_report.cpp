#include "record/record_report.hpp"

#include <filesystem>

namespace flash {

namespace {

std::string image_label(const RecordStore::DayImage& image) {
    std::string label = image.project.empty() ? std::filesystem::path(image.image_path).filename().string()
                                              : image.project + " " + image.version;
    if (label.empty()) label = "(unknown image)";
    if (!image.image_sha256.empty()) label += "  sha256 " + image.image_sha256.substr(0, 12);
    return label;
}

std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::string report_text(const std::string& record_path, const std::string& since, const RecordStore::Summary& summary) {
    std::string text = "Record: " + record_path + "\n";
    text += (since.empty() ? std::string("All runs") : "Runs since " + since) + ": " + std::to_string(summary.runs) + "\n";
    for (const auto& image : summary.days) {
        text += "\n" + image.day + "  " + image_label(image) + "\n";
        text += "  flashed " + std::to_string(image.flashed) + ", failed " + std::to_string(image.failed) +
                ", refused " + std::to_string(image.refused) + ", interrupted " + std::to_string(image.interrupted) +
                "\n";
        bool heading = false;
        for (const auto& cause : summary.causes) {
            if (cause.day != image.day || cause.image_sha256 != image.image_sha256) continue;
            if (!heading) text += "  failures by cause:\n";
            heading = true;
            text += "    " + std::to_string(cause.count) + "  " + (cause.cause.empty() ? "(no cause recorded)" : cause.cause) + "\n";
        }
    }
    text += "\nControllers flashed more than once (same MAC): ";
    if (summary.repeated.empty()) return text + "none\n";
    text += std::to_string(summary.repeated.size()) + "\n";
    for (const auto& mac : summary.repeated) {
        text += "  " + mac.mac + "  flashed " + std::to_string(mac.flashed) + " times, last " + mac.last + "\n";
    }
    return text;
}

std::string csv_text(const std::vector<RecordRow>& rows) {
    std::string text;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) text += std::string(i ? "," : "") + RECORD_COLUMNS[i].name;
    text += "\r\n";
    for (const RecordRow& row : rows) {
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            text += (i ? "," : "") + csv_field(row.*RECORD_COLUMNS[i].field);
        }
        text += "\r\n";
    }
    return text;
}

}  // namespace flash
