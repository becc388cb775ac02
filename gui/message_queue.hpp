#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace flash_gui {

// One message for the window's pump: "log", "status", "done" or "error";
// `text` is unused for "done". An "error" may carry an explanation: what
// happened and what to try (`informative`), shown under the box's text, and
// what esptool said (`details`), behind it.
struct UiMessage {
    std::string type;
    std::string text;
    std::string informative{};
    std::string details{};

    bool operator==(const UiMessage&) const = default;
};

// Unbounded and thread-safe: posting never waits, taking never blocks.
// A poster can wake the taker: `wake` is called on every post, from the
// poster's thread, and must only schedule the take, never take itself.
class MessageQueue {
public:
    void post(UiMessage message);
    std::optional<UiMessage> try_take();
    // Once this returns, the previous `wake` is never called again.
    void set_wake(std::function<void()> wake);

private:
    std::mutex mutex_;
    std::deque<UiMessage> messages_;
    std::function<void()> wake_;
};

}  // namespace flash_gui
