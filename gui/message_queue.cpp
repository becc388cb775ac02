#include "message_queue.hpp"

namespace flash_gui {

void MessageQueue::post(UiMessage message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::optional<UiMessage> MessageQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    UiMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

}  // namespace flash_gui
