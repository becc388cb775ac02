#pragma once

#include "device/esp_chips.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// One entry of the partition table at 0x8000.
struct Partition {
    unsigned type = 0;     // 0x00 app, 0x01 data
    unsigned subtype = 0;  // app: 0x00 factory, 0x10 + n ota_n; data: 0x00 ota (otadata)
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::string label;

    bool operator==(const Partition&) const = default;
};

inline constexpr std::uint32_t PARTITION_TABLE_ADDRESS = 0x8000;
inline constexpr std::uint32_t PARTITION_TABLE_SIZE = 0xC00;

// The one read of the flash below the apps that tells whether the
// controller can start what the plan writes: from the chip's bootloader to
// the end of the partition table.
struct LayoutRead {
    std::uint32_t address;
    std::uint32_t size;
};
LayoutRead layout_read_for(const EspChip& chip);

// The table's entries, or none when it is no valid table: no entry, an
// entry without its magic, or an MD5 entry that does not match the entries
// before it (a table without an MD5 entry, as ESP-IDF can build one, counts).
std::optional<std::vector<Partition>> parse_partition_table(std::string_view table);

enum class LayoutFault { none, no_bootloader, no_partition_table, wrong_layout, factory_app };

struct LayoutCheck {
    LayoutFault fault = LayoutFault::none;
    std::string message;  // the refusal's words; empty when the layout takes the image
    std::vector<Partition> partitions;
};

// Judges what the read brought (`flash`, from `read.address` on) for an image
// of `image_size` bytes written at app0 and app1 after otadata is erased.
LayoutCheck check_boot_layout(std::string_view flash, const LayoutRead& read, std::uint64_t image_size);

}  // namespace flash
