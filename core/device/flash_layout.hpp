#pragma once

#include <cstdint>
#include <string_view>

// The device's fixed flash layout.
namespace flash {

// A partition's type and subtype, as a partition table holds them.
inline constexpr unsigned PARTITION_APP = 0x00, PARTITION_DATA = 0x01;
inline constexpr unsigned SUBTYPE_OTA_0 = 0x10, SUBTYPE_OTA_1 = 0x11, SUBTYPE_OTADATA = 0x00, SUBTYPE_NVS = 0x02;

// One partition of the Dorvane X layout.
struct FlashRegion {
    const char* name;
    unsigned type;
    unsigned subtype;
    std::uint32_t address;
    std::uint32_t size;
};

// Every address and size the tools write, check or read comes from here.
inline constexpr FlashRegion DORVANE_LAYOUT[] = {
    {"nvs", PARTITION_DATA, SUBTYPE_NVS, 0x9000, 0x5000},
    {"otadata", PARTITION_DATA, SUBTYPE_OTADATA, 0xE000, 0x2000},
    {"app0", PARTITION_APP, SUBTYPE_OTA_0, 0x10000, 0x140000},
    {"app1", PARTITION_APP, SUBTYPE_OTA_1, 0x150000, 0x140000},
};

// The layout's region of that name, or none.
constexpr const FlashRegion* layout_region(std::string_view name) {
    for (const FlashRegion& region : DORVANE_LAYOUT) {
        if (name == region.name) return &region;
    }
    return nullptr;
}

inline constexpr const FlashRegion& OTADATA_REGION = *layout_region("otadata");
inline constexpr const FlashRegion& APP0_REGION = *layout_region("app0");
inline constexpr const FlashRegion& APP1_REGION = *layout_region("app1");
static_assert(APP0_REGION.address + APP0_REGION.size == APP1_REGION.address, "app0 ends where app1 begins");

// A number as esptool is given it: "0x" and upper-case hexadecimal digits.
struct HexText {
    char chars[11] = {};
    constexpr explicit HexText(std::uint32_t value) {
        char digits[8] = {};
        int count = 0;
        do {
            digits[count++] = "0123456789ABCDEF"[value % 16];
            value /= 16;
        } while (value != 0);
        chars[0] = '0';
        chars[1] = 'x';
        for (int i = 0; i < count; ++i) chars[2 + i] = digits[count - 1 - i];
    }
};
template <std::uint32_t value>
inline constexpr HexText hex_of{value};

// Offsets and sizes as texts: they go to esptool exactly as written.
inline constexpr const char* OTADATA_OFFSET = hex_of<OTADATA_REGION.address>.chars;
inline constexpr const char* OTADATA_SIZE = hex_of<OTADATA_REGION.size>.chars;
inline constexpr const char* APP0_OFFSET = hex_of<APP0_REGION.address>.chars;
inline constexpr const char* APP1_OFFSET = hex_of<APP1_REGION.address>.chars;
inline constexpr int verify_baud = 115200;
inline constexpr int probe_baud = 115200;

// otadata's length as a number: 8 KiB of 0xFF leave it as an erase does.
inline constexpr unsigned long OTADATA_BYTES = OTADATA_REGION.size;
// Room app0 has before app1 begins.
inline constexpr unsigned long long APP_SLOT_CAPACITY = APP0_REGION.size;
// The region of the plan that `address` lies in, by name: otadata, app0, app1.
inline constexpr const char* region_at(unsigned long long address) {
    return address < APP0_REGION.address ? OTADATA_REGION.name
           : address < APP1_REGION.address ? APP0_REGION.name
                                           : APP1_REGION.name;
}
// The bootloader and the partition table lie below this (the table at
// 0x8000, 0xC00 bytes, rounded up to a 4 KiB sector): a full erase starts
// here, so that the controller can still start what the plan writes.
inline constexpr unsigned FULL_ERASE_START = 0x9000;
// First byte of every ESP application image.
inline constexpr unsigned char ESP_IMAGE_MAGIC = 0xE9;

}  // namespace flash
