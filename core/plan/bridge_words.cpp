/*
 * Decides whether a serial port looks like a USB-to-serial bridge by case-insensitive substring
 * search in its description and device name.
 */
#include "plan/bridge_words.hpp"
#include "plan/ports.hpp"

#include <cctype>
#include <string>

namespace flash {

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

bool looks_like_bridge(const SerialPortInfo& port) {
    const std::string desc = lower(port.description);
    // Fixed words come first, then the platform's list; "usbserial" is looked for only in the
    // device name.
    if (contains(desc, "cp210") || contains(desc, "slab") || contains(desc, "usb to uart") ||
        contains(lower(port.device), "usbserial")) {
        return true;
    }
    for (const std::string_view word : platform_bridge_words()) {
        if (contains(desc, word)) return true;
    }
    return false;
}

}  // namespace flash
