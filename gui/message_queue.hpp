#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace flash_gui {

// One message for the window's pump: "log", "status", "done" or "error";
// `text` is unused for "done". An "error" may carry `details` that explain
// it (what esptool said, what to try), shown behind the box's text.
struct UiMessage {
    std::string type;
    std::string text;
    std::string details{};

    bool operator==(const UiMessage&) const = default;
};

// Unbounded and thread-safe: posting never waits, taking never blocks.
class MessageQueue {
public:
    void post(UiMessage message);
    std::optional<UiMessage> try_take();

private:
    std::mutex mutex_;
    std::deque<UiMessage> messages_;
};

}  // namespace flash_gui
