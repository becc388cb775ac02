#include "platform/utc_time.hpp"

#include <ctime>

namespace flash {

// gmtime_s: the C runtime's thread-safe form, arguments the other way round.
std::string utc_text(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    if (::gmtime_s(&parts, &seconds) != 0) return {};
    char text[64];
    return std::strftime(text, sizeof text, format, &parts) > 0 ? std::string(text) : std::string();
}

}  // namespace flash
