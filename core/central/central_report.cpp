/*
 * Turns a central summary that has already been read into the report text. It starts with a
 * heading and the run count, then for each day and image gives every station's outcome counts
 * followed by that group's causes. Next come the MACs flashed more than once, then the serials by
 * MAC when there are any, and last the sets text. Every database value goes through shown_text
 * before it is printed.
 */
#include "central/central_report.hpp"

#include "record/record_report.hpp"
#include "report/shown_text.hpp"


namespace flash {

std::string central_report_text(const std::string& shown_url, const std::string& since,
                                const CentralStore::Summary& summary) {
    std::string text = "Central record: " + shown_text(shown_url) + "\n";
    text += (since.empty() ? std::string("All runs") : "Runs since " + shown_text(since)) + ": " +
            std::to_string(summary.runs) + "\n";
    // A group heading is printed whenever the day or image differs from the row before, so rows
    // must arrive ordered by day and image for each group to appear once.
    std::string day, image;
    for (std::size_t i = 0; i < summary.days.size(); ++i) {
        const auto& row = summary.days[i];
        if (row.day != day || row.image_sha256 != image) {
            day = row.day;
            image = row.image_sha256;
            text += "\n" + shown_text(day) + "  " + image_label(row.project, row.version, row.image_path, image) + "\n";
        }
        text += "  " + shown_text(row.station) + ": flashed " + std::to_string(row.flashed) + ", failed " +
                std::to_string(row.failed) + ", refused " + std::to_string(row.refused) + ", interrupted " +
                std::to_string(row.interrupted) + "\n";
        // Looking one row ahead finds the group's last row, so its causes are added exactly once,
        // after all of its stations.
        const bool last_of_image = i + 1 == summary.days.size() || summary.days[i + 1].day != day ||
                                   summary.days[i + 1].image_sha256 != image;
        if (last_of_image) text += causes_text(summary.causes, day, image);
    }
    text += "\nControllers flashed more than once (same MAC): ";
    if (summary.repeated.empty()) {
        text += "none\n";
    } else {
        text += std::to_string(summary.repeated.size()) + "\n";
        for (const auto& mac : summary.repeated) {
            text += "  " + shown_text(mac.mac) + "  flashed " + std::to_string(mac.flashed) + " times at " +
                    std::to_string(mac.stations) + (mac.stations == 1 ? " station" : " stations") + ", last " +
                    shown_text(mac.last) + "\n";
        }
    }
    if (!summary.serials.empty()) {
        text += "\nSerials by MAC: " + std::to_string(summary.serials.size()) + "\n";
        for (const auto& serial : summary.serials) {
            text += "  " + shown_text(serial.mac) + "  " + shown_text(serial.serial) + "  " + shown_text(serial.station) +
                    "  " + shown_text(serial.last) + "\n";
        }
    }
    return text + sets_text(summary.sets);
}

}  // namespace flash
