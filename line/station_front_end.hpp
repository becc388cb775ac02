#pragma once

#include "device_view.hpp"

#include "central/outbox_sender.hpp"

#include <string>
#include <vector>

namespace flash_line {

// What the station engine tells the front end that shows it (a terminal, a
// window). Every call comes from the thread that runs the engine; `views`
// holds every device run so far, `device` indexes the one concerned.
class StationFrontEnd {
public:
    virtual ~StationFrontEnd() = default;

    // A device's run began or changed; `event` is its plain line, empty when
    // only its progress moved.
    virtual void changed(const std::vector<DeviceView>& views, std::size_t device, const std::string& event) = 0;
    // A device's run ended; `line` says how, once.
    virtual void finished(const std::vector<DeviceView>& views, std::size_t device, const std::string& line) = 0;
    // A port whose run had ended left the list: its controller was unplugged.
    virtual void port_left(const std::string& port) { (void)port; }
    // Time passed: elapsed times move on.
    virtual void tick(const std::vector<DeviceView>& views) = 0;
    // The station's own words: a port list that could not be read, the summary.
    virtual void print(const std::string& text) = 0;
    // The central record's outage began or ended: said once each time, in
    // one line (escaped).
    virtual void central_said(const std::string& line) { print(line + "\n"); }
    // What is known of the central record now, the waiting runs' count too.
    virtual void central_state(const flash::CentralState& state) { (void)state; }
};

}  // namespace flash_line
