/*
 * Decides whether a controller's flash, read from its bootloader through the partition table, can
 * boot an app written to app0 and app1 after otadata is erased. check_boot_layout first looks for
 * the image magic at the bootloader. It then parses the 32-byte entries of the table at 0x8000 and
 * checks each app slot's kind and size and the otadata entry. Last, it refuses a table holding a
 * factory app. Each refusal carries its fault and the words to show.
 */
#include "device/boot_layout.hpp"

#include "device/flash_layout.hpp"
#include "device/little_endian.hpp"
#include "platform/digest.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <cstring>

namespace flash {

namespace {

constexpr std::size_t ENTRY_SIZE = 32;
// Both codes are zero: APP is a type, FACTORY a subtype.
constexpr unsigned APP = 0x00, FACTORY = 0x00;

// "1 MB" for whole megabytes, else the size in hexadecimal.
std::string size_words(std::uint32_t size) {
    // 0x200000 gives "2 MB"; 0x180000 is not whole megabytes, so it is shown in hexadecimal with
    // "bytes".
    if (size != 0 && size % 0x100000 == 0) return std::to_string(size / 0x100000) + " MB";
    return hex_text(size) + " bytes";
}

std::string kind_of(const Partition& p) {
    if (p.type == APP && p.subtype == FACTORY) return "a factory app";
    // Subtypes 0x10 to 0x1F name ota_0 to ota_15, so 0x12 gives ota_2.
    if (p.type == APP && p.subtype >= 0x10 && p.subtype < 0x20) return "ota_" + std::to_string(p.subtype - 0x10);
    if (p.type == APP) return "an app partition";
    return "a data partition";
}

const Partition* at_address(const std::vector<Partition>& partitions, std::uint32_t address) {
    const auto it = std::find_if(partitions.begin(), partitions.end(),
                                 [&](const Partition& p) { return p.offset == address; });
    return it == partitions.end() ? nullptr : &*it;
}

// What keeps an app slot from taking the image, or nothing.
std::string slot_problem(const std::vector<Partition>& partitions, const FlashRegion& region,
                         std::uint64_t image_size) {
    const char* name = region.name;
    const std::uint32_t address = region.address;
    const Partition* slot = at_address(partitions, address);
    if (slot == nullptr) return std::string("there is no ") + name + " at " + hex_text(address);
    // A slot of the wrong type or subtype is described by what it is and by its size.
    if (slot->type != region.type || slot->subtype != region.subtype) {
        return std::string(name) + " is " + kind_of(*slot) + " at " + hex_text(address) + ", " + size_words(slot->size);
    }
    if (slot->size < image_size) {
        return std::string(name) + " is " + hex_text(slot->size) + " bytes, the image " + hex_text(image_size);
    }
    return {};
}

}  // namespace

LayoutRead layout_read_for(const EspChip& chip) {
    // The read runs from the bootloader offset to 0x8C00, the table's end; a bootloader at 0x1000
    // gives a size of 0x7C00.
    return {chip.bootloader_offset, PARTITION_TABLE_ADDRESS + PARTITION_TABLE_SIZE - chip.bootloader_offset};
}

std::optional<std::vector<Partition>> parse_partition_table(std::string_view table) {
    std::vector<Partition> partitions;
    // Only whole entries are read; trailing bytes fewer than 32 are ignored.
    for (std::size_t at = 0; at + ENTRY_SIZE <= table.size(); at += ENTRY_SIZE) {
        const auto b0 = static_cast<unsigned char>(table[at]), b1 = static_cast<unsigned char>(table[at + 1]);
        if (b0 == 0xAA && b1 == 0x50) {
            Partition p;
            p.type = static_cast<unsigned char>(table[at + 2]);
            p.subtype = static_cast<unsigned char>(table[at + 3]);
            // Offset and size are little-endian 32-bit words at bytes 4 and 8, and the label is 16
            // bytes from byte 12.
            p.offset = le32(table, at + 4);
            p.size = le32(table, at + 8);
            const std::string_view label = table.substr(at + 12, 16);
            p.label = std::string(label.substr(0, std::min(label.find('\0'), label.size())));
            partitions.push_back(p);
            continue;
        }
        if (b0 == 0xEB && b1 == 0xEB) {
            // The MD5 of every entry before it, in its last 16 bytes.
            const Md5Digest expected = md5(table.substr(0, at));
            // An MD5 entry before any partition, or one whose digest does not match, makes the
            // whole table invalid.
            if (partitions.empty() || std::memcmp(expected.data(), table.data() + at + 16, 16) != 0) return std::nullopt;
            return partitions;
        }
        // Erased flash ends the table, and the entries collected so far stand without an MD5
        // check.
        if (b0 == 0xFF && b1 == 0xFF) break;
        return std::nullopt;  // neither an entry, nor the MD5 entry, nor the end
    }
    if (partitions.empty()) return std::nullopt;
    return partitions;
}

LayoutCheck check_boot_layout(std::string_view flash, const LayoutRead& read, std::uint64_t image_size) {
    LayoutCheck check;
    if (flash.empty() || static_cast<unsigned char>(flash[0]) != ESP_IMAGE_MAGIC) {
        check.fault = LayoutFault::no_bootloader;
        check.message = "This controller has no bootloader. It needs a full factory image, not an app update.";
        return check;
    }
    // The table's offset within the read: 0x7000 when the read starts at 0x1000. A read too short
    // to reach it counts as no table.
    const std::size_t table_at = PARTITION_TABLE_ADDRESS - read.address;
    const std::optional<std::vector<Partition>> partitions =
        table_at < flash.size() ? parse_partition_table(flash.substr(table_at, PARTITION_TABLE_SIZE)) : std::nullopt;
    if (!partitions) {
        check.fault = LayoutFault::no_partition_table;
        check.message =
            "This controller has no valid partition table. It needs a full factory image, not an app update.";
        return check;
    }
    check.partitions = *partitions;

    // app1 is checked only when app0 fits, so only the first problem is reported; otadata must
    // then match its expected entry exactly, size included.
    std::string problem = slot_problem(*partitions, APP0_REGION, image_size);
    if (problem.empty()) problem = slot_problem(*partitions, APP1_REGION, image_size);
    if (problem.empty()) {
        const FlashRegion& wanted = OTADATA_REGION;
        const Partition* otadata = at_address(*partitions, wanted.address);
        if (otadata == nullptr || otadata->type != wanted.type || otadata->subtype != wanted.subtype ||
            otadata->size != wanted.size) {
            problem = "there is no otadata at " + hex_text(wanted.address) + " of " + hex_text(wanted.size) + " bytes";
        }
    }
    if (!problem.empty()) {
        check.fault = LayoutFault::wrong_layout;
        check.message = "This controller's partitions do not take this firmware: " + problem + ".";
        return check;
    }
    // With otadata erased the bootloader starts a factory app before ota_0.
    const auto factory = std::find_if(partitions->begin(), partitions->end(),
                                      [](const Partition& p) { return p.type == APP && p.subtype == FACTORY; });
    // This fault is returned with the parsed partitions still filled in.
    if (factory != partitions->end()) {
        check.fault = LayoutFault::factory_app;
        check.message = "This controller's partition table has a factory app: erasing otadata would start the "
                        "factory app at " + hex_text(factory->offset) + ", not the one written.";
    }
    return check;
}

}  // namespace flash
