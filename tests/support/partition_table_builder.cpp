/*
 * Writes partition tables as 32-byte entries with an optional MD5 entry over them. Also writes the
 * flash bytes that a layout read returns below the applications.
 */
#include "partition_table_builder.hpp"

#include "platform/digest.hpp"

namespace flash::test {

namespace {

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string partition_table(const std::vector<Partition>& partitions, bool with_md5) {
    std::string table;
    // Each entry holds two magic bytes, type, subtype, then offset and size little-endian, a
    // 16-byte label and four zero flag bytes: 32 bytes in all.
    for (const auto& p : partitions) {
        table += "\xAA\x50";
        table += static_cast<char>(p.type);
        table += static_cast<char>(p.subtype);
        put32(table, p.offset);
        put32(table, p.size);
        std::string label = p.label.substr(0, 16);
        // Labels longer than 16 bytes are cut; shorter ones get zero padding.
        label.resize(16, '\0');
        table += label;
        put32(table, 0);
    }
    if (with_md5) {
        // The MD5 covers only the entries before it, and its own entry is 2+14+16 = 32 bytes.
        const Md5Digest digest = md5(table);
        table += "\xEB\xEB";
        table += std::string(14, '\xFF');
        table.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    // Fills with 0xFF up to PARTITION_TABLE_SIZE, and also cuts a longer table to that size.
    table.resize(PARTITION_TABLE_SIZE, '\xFF');
    return table;
}

std::vector<Partition> dorvane_partitions() {
    return {{0x01, 0x02, 0x9000, 0x5000, "nvs"},
            {0x01, 0x00, 0xE000, 0x2000, "otadata"},
            {0x00, 0x10, 0x10000, 0x140000, "app0"},
            {0x00, 0x11, 0x150000, 0x140000, "app1"},
            {0x01, 0x82, 0x290000, 0x170000, "spiffs"}};
}

std::string flash_below_apps(const std::string& table, bool bootloader) {
    // From 0x1000 to 0x8C00: the bootloader's image, then erased flash up to the table.
    std::string flash(PARTITION_TABLE_ADDRESS - 0x1000, '\xFF');
    // Only the first four bytes become a header; the rest stays erased.
    if (bootloader) flash.replace(0, 4, "\xE9\x03\x02\x20", 4);
    return flash + table;
}

}  // namespace flash::test
