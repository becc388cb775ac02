#include "line_front_end.hpp"

namespace flash_gui {

void LineFrontEnd::keep(const std::vector<flash_line::DeviceView>& views) {
    const std::lock_guard lock(mutex_);
    views_ = views;
}

void LineFrontEnd::changed(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string&) {
    keep(views);
    queue_->post({"device", std::to_string(device)});
}

void LineFrontEnd::finished(const std::vector<flash_line::DeviceView>& views, std::size_t device, const std::string& line) {
    keep(views);
    queue_->post({"finished", std::to_string(device), line});
}

void LineFrontEnd::port_left(const std::string& port) { queue_->post({"left", port}); }

void LineFrontEnd::print(const std::string& text) { queue_->post({"summary", text}); }

flash_line::DeviceView LineFrontEnd::view(std::size_t device) const {
    const std::lock_guard lock(mutex_);
    return device < views_.size() ? views_[device] : flash_line::DeviceView{};
}

}  // namespace flash_gui
