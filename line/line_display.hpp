#pragma once

#include "device_view.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace flash_line {

// How the station shows its devices: on a terminal that can move its
// cursor, a live area with one line per device still waiting or running,
// redrawn in place and never taller than the terminal less one row; a
// device that finishes leaves it and its outcome is printed once, above it.
// Elsewhere (a log, a CI job, TERM=dumb) one plain line per event. Texts
// from outside are shown escaped.
class LineDisplay {
public:
    LineDisplay(bool terminal, bool bell) : terminal_(terminal), bell_(bell) {}

    // Whether standard output is a terminal that redraws in place.
    static bool stdout_redraws_in_place();

    // Something about a device changed; `event` is its plain line, if any.
    void changed(const std::vector<DeviceView>& views, const std::string& event);
    // A device's run has ended: `line` says how, once.
    void finished(const std::vector<DeviceView>& views, const std::string& line);
    // Redraws the live area (elapsed times move on).
    void refresh(const std::vector<DeviceView>& views);
    // A device's run has ended (the bell, in station mode).
    void outcome();
    // Text of the station's own, printed in place of the live area.
    void print(const std::string& text);

    // The live line of a device still waiting or running.
    static std::string line_of(const DeviceView& view, std::chrono::steady_clock::time_point now);

private:
    void redraw(const std::vector<DeviceView>& views);
    std::string rewritten(const std::vector<std::string>& above, const std::vector<std::string>& area,
                          unsigned short columns);
    static std::vector<std::string> area_lines(const std::vector<DeviceView>& views, std::size_t room);
    static std::size_t room_of(unsigned short rows);

    bool terminal_;
    bool bell_;
    std::size_t drawn_ = 0;
};

std::string seconds_text(std::chrono::steady_clock::duration elapsed);

}  // namespace flash_line
