#pragma once

// The device's fixed flash layout. Offsets and sizes stay texts: they go to
// esptool exactly as written.
namespace flash {

inline constexpr const char* OTADATA_OFFSET = "0xE000";
inline constexpr const char* OTADATA_SIZE = "0x2000";
inline constexpr const char* APP0_OFFSET = "0x10000";
inline constexpr const char* APP1_OFFSET = "0x150000";
inline constexpr int verify_baud = 115200;
inline constexpr int probe_baud = 115200;

// otadata's length as a number: 8 KiB of 0xFF leave it as an erase does.
inline constexpr unsigned long OTADATA_BYTES = 0x2000;
// Where app1 begins, as a number, for checking the device's flash size.
inline constexpr unsigned long long APP1_ADDRESS = 0x150000;
// Room app0 has before app1 begins (0x150000 - 0x10000).
inline constexpr unsigned long long APP_SLOT_CAPACITY = 0x140000;
// The region of the plan that `address` lies in, by name: otadata, app0, app1.
inline constexpr const char* region_at(unsigned long long address) {
    return address < 0x10000 ? "otadata" : address < APP1_ADDRESS ? "app0" : "app1";
}
// The bootloader and the partition table lie below this (the table at
// 0x8000, 0xC00 bytes, rounded up to a 4 KiB sector): a full erase starts
// here, so that the controller can still start what the plan writes.
inline constexpr unsigned FULL_ERASE_START = 0x9000;
// First byte of every ESP application image.
inline constexpr unsigned char ESP_IMAGE_MAGIC = 0xE9;

}  // namespace flash
