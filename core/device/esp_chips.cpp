/*
 * Holds a fixed table of known ESP chips and looks entries up by the chip id an image carries or
 * by esptool's chip name. Lookups are linear searches over the table and return pointers into it,
 * which stay valid for the whole run, or null when nothing matches.
 */
#include "device/esp_chips.hpp"

#include <algorithm>
#include <array>

namespace flash {

namespace {

// Ranges are half-open: [begin, end). Bootloader offsets as esptool's
// targets give them (the ESP32-P4, C5 and H4 keep their first two sectors
// for other uses). Key blocks at the eFuse controller's base + 0x09C.
constexpr std::array<EspChip, 12> CHIPS{{
    {"ESP32", 0, 0x400D0000, 0x40400000, 0x3F400000, 0x3F800000, 0x1000},
    {"ESP32-S2", 2, 0x40080000, 0x40B80000, 0x3F000000, 0x3F3F0000, 0x1000, 0x3F41A09C},
    {"ESP32-C3", 5, 0x42000000, 0x42800000, 0x3C000000, 0x3C800000, 0x0, 0x6000889C},
    {"ESP32-S3", 9, 0x42000000, 0x44000000, 0x3C000000, 0x3E000000, 0x0, 0x6000709C},
    {"ESP32-C2", 12, 0x42000000, 0x42400000, 0x3C000000, 0x3C400000, 0x0},
    {"ESP32-C6", 13, 0x42000000, 0x42800000, 0x42800000, 0x43000000, 0x0, 0x600B089C},
    {"ESP32-H2", 16, 0x42000000, 0x42800000, 0x42800000, 0x43000000, 0x0, 0x600B089C},
    {"ESP32-P4", 18, 0x40000000, 0x4C000000, 0x40000000, 0x4C000000, 0x2000},
    {"ESP32-C61", 20, 0x42000000, 0x42800000, 0x42800000, 0x43000000, 0x0},
    {"ESP32-C5", 23, 0x42000000, 0x44000000, 0x42000000, 0x44000000, 0x2000},
    {"ESP32-H21", 25, 0x42000000, 0x42800000, 0x42800000, 0x43000000, 0x0},
    {"ESP32-H4", 28, 0x42000000, 0x42800000, 0x42800000, 0x43000000, 0x2000},
}};

}  // namespace

// Both ranges are half-open, so an address equal to instruction_end or data_end is not mapped.
bool EspChip::maps_from_flash(std::uint32_t address) const {
    return (address >= instruction_begin && address < instruction_end) ||
           (address >= data_begin && address < data_end);
}

const EspChip* chip_by_id(unsigned chip_id) {
    // The first entry with that id wins; null for an id the table lacks.
    const auto it = std::find_if(CHIPS.begin(), CHIPS.end(), [&](const EspChip& c) { return c.chip_id == chip_id; });
    return it == CHIPS.end() ? nullptr : &*it;
}

const EspChip* chip_by_name(std::string_view name) {
    // Exact, case-sensitive comparison with the table's names, such as "ESP32-C3".
    const auto it = std::find_if(CHIPS.begin(), CHIPS.end(), [&](const EspChip& c) { return c.name == name; });
    return it == CHIPS.end() ? nullptr : &*it;
}

std::string chip_id_name(unsigned chip_id) {
    if (const EspChip* chip = chip_by_id(chip_id)) return std::string(chip->name);
    // An id the table lacks, 99 for instance, reads "chip id 99".
    return "chip id " + std::to_string(chip_id);
}

}  // namespace flash
