#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flash {

// What the tool knows of one ESP chip: esptool's name for it, the chip id
// an image carries for it, the address ranges mapped from flash, where an
// application places at least one segment, and where its second-stage
// bootloader lies in flash (esptool's BOOTLOADER_FLASH_OFFSET).
struct EspChip {
    std::string_view name;
    unsigned chip_id;
    std::uint32_t instruction_begin, instruction_end;
    std::uint32_t data_begin, data_end;
    std::uint32_t bootloader_offset;
    // Where its eFuse key blocks BLOCK_KEY0 to BLOCK_KEY5 (32 bytes each) are
    // read (espefuse's mem_definition); 0 where the tool does not read them.
    std::uint32_t key_blocks_address = 0;

    bool maps_from_flash(std::uint32_t address) const;
};

inline constexpr std::uint32_t KEY_BLOCK_SIZE = 32;
inline constexpr std::uint32_t KEY_BLOCKS_SIZE = 6 * KEY_BLOCK_SIZE;

// The image header's chip ID of the ESP32, the Dorvane X's chip.
inline constexpr unsigned ESP32_CHIP_ID = 0;

const EspChip* chip_by_id(unsigned chip_id);
const EspChip* chip_by_name(std::string_view name);

// esptool's name for an image's chip id, or "chip id {n}".
std::string chip_id_name(unsigned chip_id);

}  // namespace flash
