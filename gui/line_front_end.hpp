#pragma once

#include "message_queue.hpp"

#include "station_front_end.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace flash_gui {

// The station engine's front end for the window: on the engine's thread it
// keeps the newest views and posts what happened to the window's queue
// ("device" with the view's index, "finished" likewise, both with the
// steady clock's count when told in `details`; "left" with a port, "summary"
// with its text, "central" when the central record's state changed); the
// window reads the views and that state on its own thread.
class LineFrontEnd final : public flash_line::StationFrontEnd {
public:
    explicit LineFrontEnd(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {}

    void changed(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string& event) override;
    void finished(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string& line) override;
    void port_left(const std::string& port) override;
    void tick(const std::vector<flash_line::DeviceView>&) override {}
    void print(const std::string& text) override;
    // The central record is a state the window shows ("central"), not lines in it.
    void central_said(const std::string&) override {}
    void central_state(const flash::CentralState& state) override;

    // The view as it was last told, for the window's thread.
    flash_line::DeviceView view(std::size_t device) const;
    // The central record's state as it was last told.
    flash::CentralState central() const;

private:
    void keep(const std::vector<flash_line::DeviceView>& views);

    std::shared_ptr<MessageQueue> queue_;
    mutable std::mutex mutex_;
    std::vector<flash_line::DeviceView> views_;
    flash::CentralState central_;
};

}  // namespace flash_gui
