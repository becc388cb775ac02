/*
 * Holds the table of known esptool failure causes and matches esptool's output lines against it by
 * case-insensitive substring. find_failure_cause walks the table in order and, for each cause,
 * scans every line, so the table's order decides which cause wins when the lines support several.
 * utility_cause and no_ports_hint supply causes that no esptool line names. The table and both
 * utility causes are function-local statics, so the pointers and references handed out stay valid
 * for the rest of the process.
 */
#include "failure_causes.hpp"

#include <algorithm>
#include <cctype>

namespace flash {

namespace {

// std::search with a case-folding predicate finds the first place the needle fits; an empty needle
// fits at the start, so it counts as found. Each char goes through unsigned char so bytes above
// 127 never reach tolower as negative values. Example: "Permission Denied" contains "permission
// denied".
bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.end();
}

}  // namespace

// A cause with no patterns, like the two utility causes, never matches any line.
bool FailureCause::matches(std::string_view line) const {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return contains_ignoring_case(line, pattern); });
}

// Built once on first call; every string_view points at a literal, so it lives as long as the
// program. Each entry lists name, reason, hint, then patterns, in FailureCause's field order.
const std::vector<FailureCause>& failure_causes() {
    // esptool heads every failure to open a port with "the port is busy or
    // doesn't exist"; only the system's own error in the next line tells
    // which, so "busy" alone is no pattern.
    static const std::vector<FailureCause> causes{
        {"permission", "permission denied on the port",
         "Your user may not open the port. On Linux, join the dialout group (sudo usermod -aG dialout $USER) "
         "or install the package's udev rule, then log out and in again.",
         {"permission denied", "errno 13"}},
        {"busy", "the port is busy",
         "Another program holds the port: a serial monitor, an IDE or screen. Close it, then flash again.",
         {"device or resource busy", "resource busy", "errno 16"}},
        {"old_esptool", "esptool is older than v5",
         "This tool needs esptool v5 or later: update it (for example: pipx upgrade esptool).",
         {"invalid choice"}},
        {"wrong_chip", "the image is for another chip",
         "This firmware is for another chip: ask for the right file.",
         {"unexpected chip id", "image. use the force argument"}},
        {"too_large", "the image does not fit the controller's flash",
         "This firmware does not fit this controller's flash: ask for the right file.",
         {"will not fit in"}},
        {"verify_mismatch", "the flash does not hold the image",
         "Flash again. If it happens again, try another cable or USB port.",
         {"verification failed", "digest mismatch"}},
        {"no_answer", "no answer from the controller",
         "Hold the BOOT button while plugging the controller in, then flash again. Try a data cable (not a "
         "charge-only one) and another USB port.",
         {"no serial data received", "failed to connect", "wrong boot mode"}},
        {"port_vanished", "the port went away",
         "Plug the controller back in and flash again: if it was being written, it may be partly written.",
         {"no such file or directory", "device disconnected", "device not configured", "input/output error",
          "read failed", "write failed"}},
    };
    return causes;
}

// Table order wins over line order: if one line says "failed to connect" and a later one
// "permission denied", the permission cause is returned, since it comes first in the table. An
// empty list of lines gives nullptr.
const FailureCause* find_failure_cause(const std::vector<std::string>& lines) {
    for (const auto& cause : failure_causes()) {
        if (std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return cause.matches(line); })) {
            return &cause;
        }
    }
    return nullptr;
}

// Both causes share name and reason and differ only in the hint; `packaged` chooses the one for a
// tool that ships its own esptool.
const FailureCause& utility_cause(bool packaged) {
    static const FailureCause loose{
        "utility", "esptool could not be started",
        "Install esptool v5 or later so that it is on the search path (for example: pipx install esptool).",
        {}};
    static const FailureCause bundled{
        "utility", "esptool could not be started",
        "The esptool inside the application is missing or damaged: install the application again.", {}};
    return packaged ? bundled : loose;
}

std::string_view no_ports_hint() {
    return "Plug the controller in with a USB data cable: a charge-only cable powers it but carries no data. "
           "On older macOS, install the driver for the controller's USB bridge (CH340 or CP210x), then plug it "
           "in again.";
}

}  // namespace flash
