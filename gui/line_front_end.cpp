/*
 * Bridges the engine's thread and the window's. Each view update is copied under the mutex before
 * its message is posted, so when the window handles "device" or "finished", the view it reads is
 * at least as new as that message.
 */
#include "line_front_end.hpp"

#include <chrono>

namespace flash_gui {

namespace {

// When the engine told it, for the window to know how long it took to show.
std::string now_stamp() {
    // This is the steady clock's raw tick count; the window turns it back into a time point on the
    // same clock to measure the delay.
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

void LineFrontEnd::keep(const std::vector<flash_line::DeviceView>& views) {
    const std::lock_guard lock(mutex_);
    views_ = views;
}

void LineFrontEnd::changed(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string&) {
    keep(views);
    // The event text is not passed on; only the index and the time go to the window.
    queue_->post({"device", std::to_string(device), {}, now_stamp()});
}

void LineFrontEnd::finished(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string& line) {
    keep(views);
    queue_->post({"finished", std::to_string(device), line, now_stamp()});
}

void LineFrontEnd::port_left(const std::string& port) { queue_->post({"left", port}); }

void LineFrontEnd::print(const std::string& text) { queue_->post({"summary", text}); }

void LineFrontEnd::central_state(const flash::CentralState& state) {
    {
        const std::lock_guard lock(mutex_);
        central_ = state;
    }
    queue_->post({"central", {}});
}

flash::CentralState LineFrontEnd::central() const {
    const std::lock_guard lock(mutex_);
    return central_;
}

flash_line::DeviceView LineFrontEnd::view(std::size_t device) const {
    const std::lock_guard lock(mutex_);
    // An index beyond the kept views gives a default view rather than failing.
    return device < views_.size() ? views_[device] : flash_line::DeviceView{};
}

}  // namespace flash_gui
