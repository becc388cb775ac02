#pragma once

#include "report/stop_reason.hpp"

#include <stdexcept>
#include <string>

namespace flash {

// Ends a run whose step cannot go on; only the front ends catch it.
class FatalStop : public std::runtime_error {
public:
    FatalStop(int code, std::string message, StopReason reason = StopReason::unspecified)
        : std::runtime_error(message), code_(code), message_(std::move(message)), reason_(reason) {}
    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    StopReason reason() const noexcept { return reason_; }

private:
    int code_;
    std::string message_;
    StopReason reason_;
};

// Raises FatalStop; the run that catches it writes "\n❌ {msg}\n" as an
// error item to its sink.
[[noreturn]] void die(const std::string& msg, int code = 1);
[[noreturn]] void die(StopReason reason, const std::string& msg, int code = 1);

}  // namespace flash
