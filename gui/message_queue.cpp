/*
 * A mutex-guarded deque of window messages, taken in the order they were posted.
 */
#include "message_queue.hpp"

namespace flash_gui {

void MessageQueue::post(UiMessage message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    // The wake runs with the lock held, so a wake that took would deadlock, and set_wake cannot
    // return while an old one runs.
    if (wake_) wake_();
}

void MessageQueue::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::optional<UiMessage> MessageQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    UiMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

}  // namespace flash_gui
