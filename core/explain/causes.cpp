/*
 * Names why esptool failed from its output and says what the user can try. A table of causes, each
 * with loose case-insensitive patterns, is searched in table order. Causes that no output tells,
 * esptool not startable or not found, come from their own functions. Hints are worded by a cause's
 * name and by the context: the platform fixed at build time, whether esptool is bundled, and
 * whether a udev rule file is present.
 */
#include "explain/causes.hpp"

#include "platform/run_context.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace flash {

namespace {

// ASCII digits only, so the whole-number test is the same in any locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A pattern that ends in a number matches that number whole: "errno 11" is
// not in "[Errno 111] Connection refused".
bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    const auto same = [](char a, char b) {
        // The chars go through unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // Decided by the pattern alone: "errno 16" must end at a non-digit, while "failed to connect"
    // may run into anything.
    const bool whole_number = !needle.empty() && is_digit(needle.back());
    for (auto it = haystack.begin();; ++it) {
        // After a match rejected for a following digit the search goes on one character later, so
        // "errno 16" is found in "errno 161, errno 16" at its second place.
        it = std::search(it, haystack.end(), needle.begin(), needle.end(), same);
        if (it == haystack.end()) return false;
        const auto after = it + static_cast<std::ptrdiff_t>(needle.size());
        // A match at the very end of the line counts; an empty pattern matches every line, since
        // std::search finds it at the start.
        if (!whole_number || after == haystack.end() || !is_digit(*after)) return true;
    }
}

// Every folder udev reads rules from.
constexpr std::array<const char*, 5> UDEV_RULE_PATHS{
    "/etc/udev/rules.d/60-dorvane-flash.rules", "/run/udev/rules.d/60-dorvane-flash.rules",
    "/usr/local/lib/udev/rules.d/60-dorvane-flash.rules", "/usr/lib/udev/rules.d/60-dorvane-flash.rules",
    "/lib/udev/rules.d/60-dorvane-flash.rules"};

// True when any one of the listed files exists; the error_code form makes an unreadable path count
// as absent instead of throwing.
bool udev_rule_installed() {
    return std::any_of(UDEV_RULE_PATHS.begin(), UDEV_RULE_PATHS.end(), [](const char* path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    });
}

std::string permission_hint(const HintContext& context) {
    if (context.platform == Platform::macos) {
        return "Unplug the controller and plug it in again. If that does not help, restart the Mac.";
    }
    const std::string join_group =
        "join the dialout group (uucp on Arch): sudo usermod -aG dialout $USER, then log out and in again.";
    // With the rule in place replugging comes first, since the rule acts when the device appears,
    // and joining the group is the fallback.
    if (context.udev_rule_installed) {
        return "Unplug the controller and plug it in again, so that the installed udev rule gives you the port. "
               "If that does not help, " + join_group;
    }
    // Without it both ways are offered; join_group ends with a period, so "Or" starts a new
    // sentence.
    return "Either " + join_group + " Or install the package's udev rule, then unplug and replug the controller.";
}

#ifdef __APPLE__
constexpr Platform THIS_PLATFORM = Platform::macos;
#else
constexpr Platform THIS_PLATFORM = Platform::gnu_linux;
#endif

}  // namespace

HintContext hint_context(const RunContext& place) {
    // The rule files are looked for only on Linux; on macOS the flag stays false without touching
    // the file system.
    const bool rule = THIS_PLATFORM == Platform::gnu_linux && udev_rule_installed();
    return {THIS_PLATFORM, uses_bundled_esptool(place), rule};
}

bool FailureCause::matches(std::string_view line) const {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return contains_ignoring_case(line, pattern); });
}

// Built once on first call; the views point at string literals, so the references and pointers
// handed out stay valid for the whole program, which summary_of relies on when it tells causes
// apart by address.
const std::vector<FailureCause>& failure_causes() {
    // esptool heads every failure to open a port with "the port is busy or
    // doesn't exist"; only the system's own error in the next line tells
    // which, so "busy" alone is no pattern.
    static const std::vector<FailureCause> causes{
        {"permission", "permission denied on the port", "This user may not open {port}.",
         {"permission denied", "errno 13"}},
        {"busy", "the port is busy", "Another program holds {port}.",
         {"device or resource busy", "resource busy", "errno 16", "could not exclusively lock port", "errno 11",
          "resource temporarily unavailable"}},
        {"old_esptool", "esptool is older than v5",
         "The esptool in use is older than v5 and does not know this tool's commands.", {"invalid choice"}},
        {"wrong_chip", "the image is for another chip", "esptool found that the firmware is for another chip.",
         {"unexpected chip id", "image. use the force argument"}},
        {"too_large", "the image does not fit the controller's flash",
         "The firmware does not fit the controller's flash.", {"will not fit in"}},
        {"verify_mismatch", "the flash does not hold the image",
         "The controller's flash does not hold the firmware that was written.",
         {"verification failed", "digest mismatch", "md5 of file does not match data in flash",
          "the written flash region is empty"}},
        {"no_space", "no space left for a temporary file",
         "There is no room left in the folder for temporary files, where esptool was to write what it read.",
         {"no space left on device", "errno 28"}},
        {"no_answer", "no answer from the controller", "Nothing answered on {port}.",
         {"no serial data received", "failed to connect", "wrong boot mode", "errno 110", "connection timed out"}},
        {"port_vanished", "the port went away", "The port {port} went away: the controller was unplugged or lost power.",
         {"no such file or directory", "device disconnected", "device not configured", "input/output error",
          "read failed", "write failed", "errno 111", "connection refused"}},
    };
    return causes;
}

// Causes are the outer loop: with lines holding both "permission denied" and "failed to connect",
// permission wins even if the other line comes first. No lines, or none matching, give nullptr.
const FailureCause* find_failure_cause(const std::vector<std::string>& lines) {
    for (const auto& cause : failure_causes()) {
        if (std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return cause.matches(line); })) {
            return &cause;
        }
    }
    return nullptr;
}

const FailureCause& utility_cause(bool packaged) {
    // Static and without patterns, so their addresses stay fixed and find_failure_cause never
    // returns them; the names, shared with utility_missing_cause, select the hint in what_to_try.
    static const FailureCause loose{"utility", "esptool could not be started", "esptool could not be started.", {}};
    static const FailureCause bundled{"utility_bundled", "esptool could not be started",
                                      "The esptool inside the application could not be started.", {}};
    return packaged ? bundled : loose;
}

const FailureCause& utility_missing_cause(bool packaged) {
    static const FailureCause loose{"utility", "esptool was not found", "esptool was not found on the search path.", {}};
    static const FailureCause bundled{"utility_bundled", "esptool is missing",
                                      "The esptool inside the application is missing.", {}};
    return packaged ? bundled : loose;
}

// Dispatches on the cause's name; a name not listed gives an empty string, which summary_of leaves
// out.
std::string what_to_try(const FailureCause& cause, const HintContext& context) {
    const std::string_view name = cause.name;
    if (name == "permission") return permission_hint(context);
    if (name == "busy") {
        return "Close the program that holds it (a serial monitor, an IDE, screen or another flashing tool), then "
               "flash again.";
    }
    if (name == "old_esptool") {
        // With esptool bundled the hint is to update the application rather than esptool itself.
        return context.packaged ? "Install the current version of this application."
                                : "Update esptool to v5 or later (for example: pipx upgrade esptool).";
    }
    // Both causes mean this image does not suit this controller, so they share a hint, which
    // summary_of then shows once.
    if (name == "wrong_chip" || name == "too_large") return "Ask for the firmware for this controller.";
    if (name == "no_space") {
        return "Free some space there (or set TMPDIR to a folder with room), then flash again.";
    }
    if (name == "verify_mismatch") return "Flash again. If it happens again, try another cable or USB port.";
    if (name == "no_answer") {
        return "Hold the BOOT button while plugging the controller in, then flash again. Use a data cable (not a "
               "charge-only one) and another USB port.";
    }
    if (name == "port_vanished") return "Plug the controller back in and flash again: it may be partly written.";
    if (name == "utility_bundled") return "Install the application again.";
    if (name == "utility") return "Install esptool v5 or later so that it is on the search path (for example: pipx install esptool).";
    return {};
}

std::string no_ports_hint(const HintContext& context) {
    if (context.platform == Platform::macos) {
        return "Plug the controller in with a USB data cable: a charge-only cable powers it but carries no data. "
               "If it still does not show, install the driver for its USB bridge (CH34x or CP210x), then plug it "
               "in again.";
    }
    return "Plug the controller in with a USB data cable: a charge-only cable powers it but carries no data. Run "
           "sudo dmesg -w while plugging it in to see whether the system finds it. On Ubuntu, brltty takes CH340 "
           "and CP210x ports: remove it (sudo apt remove brltty), then plug the controller in again.";
}

}  // namespace flash
