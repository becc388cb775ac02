/*
 * Reads what Windows' names of a serial port say of it. One function cuts the port name off a
 * friendly name. The other takes the USB vendor, product and serial number from a device instance
 * id. Both compare case-insensitively through the shared lowercase and split helpers.
 */
#include "plan/windows_port_names.hpp"

#include <cctype>
#include <vector>

namespace flash {

namespace {

// Lowercases ASCII only. The cast to unsigned char keeps `tolower` defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Keeps empty parts: "a\\\\b" gives "a", "", "b", and empty text gives one empty part. The views
// point into `text`, so it must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

// "VID_10C4" -> "10c4"; empty unless four hexadecimal digits follow the tag.
std::string id_after(std::string_view part, std::string_view tag) {
    // "VID_10C4" is accepted: 8 characters, which is the tag plus 4, and the tag matches in any
    // case. "VID_10C4X" and "VID_10G4" are not.
    if (part.size() != tag.size() + 4 || lower(part.substr(0, tag.size())) != lower(tag)) return {};
    const std::string_view digits = part.substr(tag.size());
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    return lower(digits);
}

}  // namespace

std::string description_from_friendly_name(std::string_view friendly_name, std::string_view port) {
    // The suffix is removed only when the name is longer than it, so a name that is just " (COM3)"
    // stays whole. "Bridge (com3)" with port "COM3" gives "Bridge".
    const std::string suffix = " (" + std::string(port) + ")";
    if (friendly_name.size() > suffix.size() &&
        lower(friendly_name.substr(friendly_name.size() - suffix.size())) == lower(suffix)) {
        friendly_name.remove_suffix(suffix.size());
    }
    return std::string(friendly_name);
}

void read_usb_identity(std::string_view instance_id, SerialPortInfo& port) {
    const std::vector<std::string_view> parts = split(instance_id, '\\');
    // Only ids of exactly three backslash-separated parts are read. Any other id leaves `port`
    // unchanged.
    if (parts.size() != 3) return;
    const std::string bus = lower(parts[0]);
    std::vector<std::string_view> ids;
    std::string_view serial;
    if (bus == "usb") {
        ids = split(parts[1], '&');
        serial = parts[2];
    } else if (bus == "ftdibus") {
        // VID_0403+PID_6001+A50285BIA: the serial number with the letter of
        // the chip's port (A, B, ...) after it.
        ids = split(parts[1], '+');
        // "A50285BIA" gives "A50285BI". A part of one character gives no serial.
        if (ids.size() == 3 && ids[2].size() > 1) serial = ids[2].substr(0, ids[2].size() - 1);
    } else {
        return;
    }
    if (ids.size() < 2) return;
    const std::string vendor = id_after(ids[0], "VID_");
    const std::string product = id_after(ids[1], "PID_");
    // Vendor and product are set only together, and only when both are valid.
    if (vendor.empty() || product.empty()) return;
    port.usb_vendor_id = vendor;
    port.usb_product_id = product;
    // A serial left empty, as for an FTDI id without a third part, is still stored, as an empty
    // string.
    if (serial.find('&') == std::string_view::npos) port.usb_serial = std::string(serial);
}

}  // namespace flash
