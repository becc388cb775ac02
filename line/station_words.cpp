#include "station_words.hpp"

#include "line_display.hpp"

#include "report/shown_text.hpp"

namespace flash_line {

namespace {

constexpr const char* START_UNCONFIRMED = "interrupted before its start was confirmed";

// The console program's wording by stage.
std::string interrupted_words(const DeviceView& view) {
    return view.device_written ? "interrupted: the device may be partly written. Flash it again before use."
                               : "interrupted before anything was written to the device.";
}

// "log: {path}", or "log incomplete ({why}): {path}"; nothing when the run
// made no log.
std::string log_words(const DeviceView& view, const std::string& before, const std::string& after) {
    if (!view.log_written) return {};
    const std::string state =
        view.log_incomplete.empty() ? "log" : "log incomplete (" + flash::shown_text(view.log_incomplete) + ")";
    return before + state + ": " + flash::shown_text(view.log) + after;
}

}  // namespace

std::string outcome_words(const DeviceView& view) {
    const std::string port = flash::shown_text(view.port);
    // Who the outcome is of: the controller's MAC and the serial it holds, for its label.
    const std::string who = port + (view.mac.empty() ? std::string()
                                                     : " (MAC " + flash::shown_text(view.mac) +
                                                           (view.serial.empty() ? "" : ", serial " + flash::shown_text(view.serial) +
                                                                                           (view.serial_again ? " again" : "")) +
                                                           ")");
    const std::string log = log_words(view, " (", ")") +
                            (view.not_recorded.empty() ? "" : " (not recorded: " + flash::shown_text(view.not_recorded) + ")");
    switch (view.state) {
        case DeviceView::State::flashed:
            return who + ": ✅ flashed and verified in " + seconds_text(view.ended - view.started) +
                   (view.start_interrupted ? std::string("; ") + START_UNCONFIRMED : std::string()) +
                   (view.started_app.empty() ? std::string() : "; started " + flash::shown_text(view.started_app)) +
                   (view.log_incomplete.empty() && view.not_recorded.empty() ? std::string() : log);
        case DeviceView::State::interrupted:
            return who + ": ⚠️ " + interrupted_words(view) + log;
        default:
            return who + ": ❌ " + flash::shown_text(view.cause) + log;
    }
}

StationSummary station_summary(const std::vector<DeviceView>& views, bool nothing_found_said, bool any_port_listed) {
    int flashed = 0, failed = 0, refused = 0, interrupted = 0;
    std::string lines;
    for (const auto& view : views) {
        const std::string who = flash::shown_text(view.port) + (view.mac.empty() ? "" : " (MAC " + flash::shown_text(view.mac) + ")");
        const std::string log =
            (view.not_recorded.empty() ? "" : "   ⚠️ Not recorded: " + flash::shown_text(view.not_recorded) + "\n") +
            log_words(view, "   ", "\n");
        if (view.state == DeviceView::State::flashed) {
            ++flashed;
            if (!view.log_incomplete.empty() || !view.not_recorded.empty() || view.start_interrupted) {
                lines += "✅ " + who + ": flashed and verified" +
                         (view.start_interrupted ? std::string("; ") + START_UNCONFIRMED : std::string()) + "\n" + log;
            }
        } else if (view.state == DeviceView::State::failed) {
            ++(view.refused ? refused : failed);
            lines += "❌ " + who + ": " + flash::shown_text(view.cause) + "\n" + log;
        } else if (view.state == DeviceView::State::interrupted) {
            ++interrupted;
            lines += "⚠️ " + who + ": " + interrupted_words(view) + "\n" + log;
        }
    }
    std::string none;
    if (nothing_found_said && flashed + failed + refused + interrupted == 0) {
        none = any_port_listed ? "No ESP device answered on the detected ports.\n"
                               : "No serial ports detected. Plug Dorvane X via USB data cable.\n";
    }
    // A refused controller is no success either: nothing was written to it.
    const bool all_good = flashed > 0 && failed == 0 && refused == 0 && interrupted == 0;
    return {"\n" + none + "Summary: " + std::to_string(flashed) + " flashed, " + std::to_string(failed) + " failed, " +
                std::to_string(refused) + " refused, " + std::to_string(interrupted) + " interrupted.\n" + lines,
            all_good ? 0 : 1};
}

}  // namespace flash_line
