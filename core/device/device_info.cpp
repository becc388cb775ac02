/*
 * Reads esptool's probe output into a DeviceInfo and stops the run when the firmware image cannot
 * go onto that device. read_line matches each line against a few fixed prefixes;
 * parse_probe_output runs it over a whole capture, while read_probe_line feeds one line at a time
 * into a DeviceInfo the caller keeps. check_device then compares the collected facts with the
 * inspected FirmwareImage: the chip, the revision range, and whether the flash holds the second
 * application slot.
 */
#include "device/device_info.hpp"

#include "device/esp_chips.hpp"
#include "device/security_state.hpp"
#include "report/fatal_stop.hpp"
#include "device/flash_layout.hpp"
#include "report/shown_text.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace flash {

namespace {

// The maximum revision that check_revision treats as open-ended, shown as "or later".
constexpr unsigned NO_UPPER_BOUND = 0xFFFF;

// Parses decimal digits starting at `at` and moves `at` past them only on success; no digit, a
// sign or a value past unsigned's range gives an empty optional and leaves `at` alone.
std::optional<unsigned> number_at(std::string_view text, std::size_t& at) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + at) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// Strips spaces and tabs at both ends and any trailing colons, leaving a MAC's inner colons in
// place.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == ':')) text.remove_suffix(1);
    return text;
}

void read_line(std::string_view line, DeviceInfo& info) {
    // Searched anywhere in the line, unlike the other prefixes; the chip is the text up to " on ",
    // so "Connected to ESP32 on COM3" gives "ESP32", and an empty name is ignored. Later matching
    // lines overwrite earlier values, except the esptool version, where the first wins.
    if (const auto at = line.find("Connected to "); at != std::string_view::npos) {
        const std::string_view rest = line.substr(at + 13);
        if (const auto on = rest.find(" on "); on != std::string_view::npos && on > 0) info.chip = std::string(rest.substr(0, on));
    } else if (line.starts_with("Chip type:")) {
        // Both parts are stored only when the text reads "(revision vN.M)", so a partial match
        // leaves both unset; "(revision v3.1)" gives 3 and 1.
        if (auto at = line.find("(revision v"); at != std::string_view::npos) {
            at += 11;
            const auto major = number_at(line, at);
            if (major && at < line.size() && line[at] == '.') {
                ++at;
                if (const auto minor = number_at(line, at); minor && line.substr(at).starts_with(")")) {
                    info.revision_major = major;
                    info.revision_minor = minor;
                }
            }
        }
    } else if (line.starts_with("Detected flash size: ") || line.starts_with("Auto-detected flash size: ")) {
        // flash-id's line, and a read's with --flash-size detect.
        std::size_t at = line.find(": ") + 2;
        // The number must be followed by exactly "MB"; "512KB" or any trailing text leaves
        // flash_mb unset.
        if (const auto mb = number_at(line, at); mb && line.substr(at) == "MB") info.flash_mb = mb;
    } else if (line.starts_with("MAC:")) {
        info.mac = std::string(trimmed(line.substr(4)));
    } else if (line.starts_with("esptool v") && !info.esptool_version) {
        // Skips the 8 characters of "esptool " so the stored text keeps its leading "v".
        info.esptool_version = std::string(trimmed(line.substr(8)));
    }
}

// Splits a full revision back into major and minor: 301 gives "v3.1".
std::string revision_text(unsigned full) { return "v" + std::to_string(full / 100) + "." + std::to_string(full % 100); }

// esptool's own rule in write_flash: the full revision fields, unless the
// image predates them (maximum 0) or sets only the legacy byte.
void check_revision(const FirmwareImage& image, const DeviceInfo& device, const std::string& port) {
    // An unknown revision skips the check, as the rule for unknown facts requires.
    if (!device.revision_major || !device.revision_minor) return;
    const unsigned major = *device.revision_major, minor = *device.revision_minor;
    // The full fields count unless the maximum is 0, or the image leaves them at their open values
    // (minimum 0, no upper bound) while setting a legacy minimum.
    const bool full_fields =
        image.max_revision != 0 && !(image.max_revision == NO_UPPER_BOUND && image.min_revision == 0 &&
                                     image.legacy_min_revision != 0);
    std::string range;
    if (full_fields) {
        // Major times 100 plus minor: v3.1 is 301, which passes an inclusive range of 300 to 399.
        const unsigned revision = major * 100 + minor;
        if (revision >= image.min_revision && revision <= image.max_revision) return;
        range = image.max_revision == NO_UPPER_BOUND
                    ? revision_text(image.min_revision) + " or later"
                    : revision_text(image.min_revision) + " to " + revision_text(image.max_revision);
    } else {
        // The legacy byte counts minor revisions on the ESP32-C3, major ones elsewhere.
        const bool counts_minor = device.chip == "ESP32-C3";
        // An ESP32-C3 at v0.3 against a legacy minimum of 3 passes, since its minor is compared;
        // on other chips the same byte is compared with the major.
        if ((counts_minor ? minor : major) >= image.legacy_min_revision) return;
        range = counts_minor ? "v0." + std::to_string(image.legacy_min_revision) + " or later"
                             : "v" + std::to_string(image.legacy_min_revision) + ".0 or later";
    }
    die(StopReason::device_other_revision, "Firmware needs chip revision " + range + ", but the device on " + port +
                                               " is revision v" + std::to_string(major) + "." +
                                               std::to_string(minor) + ". Nothing was written.");
}

}  // namespace

void read_probe_line(std::string_view line, DeviceInfo& info) {
    read_line(line, info);
    // This only ever sets the flag, never clears it, so one telling line keeps it true for the
    // rest of the stream.
    if (says_secure_download_mode({std::string(line)})) info.secure_download_mode = true;
}

DeviceInfo parse_probe_output(const std::vector<std::string>& lines) {
    DeviceInfo info;
    for (const auto& line : lines) read_line(line, info);
    // Here the flag is judged over all lines together and replaces whatever the fields held.
    info.secure_download_mode = says_secure_download_mode(lines);
    return info;
}

void check_device(const FirmwareImage& image, const DeviceInfo& device, const std::string& device_port) {
    const std::string port = shown_text(device_port);
    if (device.chip) {
        // A chip name missing from the table skips the check rather than stopping.
        if (const EspChip* chip = chip_by_name(*device.chip); chip && chip->chip_id != image.chip_id) {
            die(StopReason::device_other_chip, "Firmware is built for " + chip_id_name(image.chip_id) +
                                                   ", but the device on " + port + " is an " + shown_text(*device.chip) +
                                                   ". Nothing was written.");
        }
    }
    check_revision(image, device, port);  // `port` as shown
    if (device.flash_mb) {
        // Widened to 64 bits before multiplying so a large megabyte count cannot overflow; 4 MB is
        // 0x400000 bytes.
        const std::uint64_t flash_bytes = std::uint64_t{*device.flash_mb} * 1024 * 1024;
        // The second slot's start plus the whole file's size must not pass the flash end; ending
        // exactly at it still passes.
        const std::uint64_t second_slot_end = APP1_REGION.address + image.size;
        if (second_slot_end > flash_bytes) {
            char end[32];
            std::snprintf(end, sizeof end, "0x%llX", static_cast<unsigned long long>(second_slot_end));
            die(StopReason::device_flash_too_small,
                "The device on " + port + " has " + std::to_string(*device.flash_mb) +
                    " MB of flash, too little for this firmware in both slots (the second would end at " + end +
                    "). Nothing was written.");
        }
    }
}

}  // namespace flash
