#pragma once

#include "device/esp_chips.hpp"
#include "platform/digest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// A product's whole flash as its build makes it: files by offset, each with
// its part's role, the flash settings esptool writes into the bootloader's
// header, and the chip it is built for. The bytes are read once, so that
// what is checked is what is written.
struct SetFile {
    std::string role;  // "bootloader", "partition-table", "otadata", "app", or the part's own name
    std::uint32_t offset = 0;
    std::string name;  // how the set names the file: its path as given, or "{merged image} @ 0x…"
    std::string bytes;
};

struct FlashSettings {
    std::string mode, freq, size;  // as esptool takes them ("dio", "40m", "4MB"); empty: the bootloader's own
};

struct FlashSet {
    std::string source;  // the flasher_args.json or merged image it was read from
    std::string chip;    // esptool's name for it ("esp32", "esp32s3")
    FlashSettings settings;
    std::vector<SetFile> files;  // in offset order

    const SetFile* file(const std::string& role) const;
};

// The roles of the parts every set has.
inline constexpr const char* BOOTLOADER_ROLE = "bootloader";
inline constexpr const char* PARTITION_TABLE_ROLE = "partition-table";
inline constexpr const char* OTADATA_ROLE = "otadata";
inline constexpr const char* APP_ROLE = "app";

// The set's digest: SHA-256 over its files' bytes in offset order.
Sha256Digest set_digest(const FlashSet& set);

// The chip of esptool's --chip name ("esp32c3": the ESP32-C3); none for one
// the tool does not know.
const EspChip* chip_of_argument(const std::string& argument);

// The flash size a setting names, in bytes ("4MB"); none for "detect",
// "keep" or anything else.
std::optional<std::uint64_t> flash_size_bytes(const std::string& size);

// Puts the files in offset order.
void sort_by_offset(FlashSet& set);

}  // namespace flash
