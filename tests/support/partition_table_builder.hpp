#pragma once

#include "device/boot_layout.hpp"

#include <string>
#include <vector>

namespace flash::test {

// A partition table's 0xC00 bytes as ESP-IDF's generator writes them: the
// entries, the MD5 entry (unless `with_md5` is false), then 0xFF.
std::string partition_table(const std::vector<Partition>& partitions, bool with_md5 = true);

// The Dorvane X layout: nvs, otadata, ota_0 and ota_1 of 0x140000 each.
std::vector<Partition> dorvane_partitions();

// What the layout read brings back for the ESP32: a bootloader header at
// 0x1000 (or erased flash when `bootloader` is false) and `table` at 0x8000.
std::string flash_below_apps(const std::string& table, bool bootloader = true);

}  // namespace flash::test
