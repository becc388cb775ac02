/*
 * Splits an esptool merged image back into the parts of a flash set. The bootloader is found by
 * probing the chips' bootloader offsets and the partition table is taken at its fixed address;
 * then each partition is walked, app images cut to their own length and data cut to its last used
 * sector. Every region taken, erased or not, is recorded as a span, and any byte other than 0xFF
 * outside all spans refuses the file, so nothing in the image is left unwritten without a word.
 * The parts are put in offset order at the end.
 */
#include "device/merged_image.hpp"

#include "device/boot_layout.hpp"
#include "device/flash_layout.hpp"
#include "device/little_endian.hpp"
#include "device/image_extent.hpp"
#include "report/shown_text.hpp"
#include "platform/utf8_path.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace flash {

namespace {

constexpr std::size_t SECTOR = 0x1000;
// Partition type 0 is app; for a data partition, subtype 0 is otadata.
constexpr unsigned APP = 0x00, OTA = 0x00;
// The bootloader offsets of the chips (esptool's BOOTLOADER_FLASH_OFFSET).
constexpr std::uint32_t BOOTLOADER_OFFSETS[] = {0x0, 0x1000, 0x2000};


bool erased(std::string_view bytes) {
    // An empty range counts as erased.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xFF'; });
}

// The flash size in the bootloader header's high nibble of byte 3.
std::string header_flash_size(std::string_view bootloader) {
    static constexpr const char* SIZES[] = {"1MB", "2MB", "4MB", "8MB", "16MB", "32MB", "64MB", "128MB"};
    // Byte 3 of 0x20 gives code 2, "4MB"; codes 8 to 15 give an empty size, which leaves the
    // bootloader's own.
    const unsigned code = byte_at(bootloader, 3) >> 4;
    return code < std::size(SIZES) ? SIZES[code] : std::string();
}

// esptool's --chip name for a chip: "ESP32-S3" as "esp32s3".
std::string chip_argument(std::string_view name) {
    // The reverse of chip_of_argument: hyphens are dropped and letters lowered.
    std::string argument;
    for (const char c : name) {
        if (c != '-') argument += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return argument;
}

struct Span {
    // A half-open byte range [begin, end) of the file that the set accounts for.
    std::size_t begin, end;
};

}  // namespace

bool looks_like_merged_image(std::string_view first_bytes) {
    // The first two bytes of a partition table entry at 0x8000; the file must be long enough to
    // hold them.
    return first_bytes.size() >= PARTITION_TABLE_ADDRESS + 2 && byte_at(first_bytes, PARTITION_TABLE_ADDRESS) == 0xAA &&
           byte_at(first_bytes, PARTITION_TABLE_ADDRESS + 1) == 0x50;
}

SetReading split_merged_image(const std::string& path) {
    SetReading reading;
    const std::string shown = shown_text(path);
    std::string why;
    const std::optional<std::string> read = read_set_file(path, why);
    if (!read) {
        reading.error = shown + " " + why;
        return reading;
    }
    const std::string_view bytes = *read;
    const std::string name = utf8_from_path(path_from_utf8(path).filename());
    // Each part copies its own bytes out of the file and is named by the file name, " @ " and its
    // offset.
    const auto part = [&](std::string role, std::size_t begin, std::size_t end) {
        return SetFile{std::move(role), static_cast<std::uint32_t>(begin), name + " @ " + hex_text(begin),
                       std::string(bytes.substr(begin, end - begin))};
    };

    FlashSet set;
    set.source = path;
    std::vector<Span> spans;  // what the set takes of the image
    for (const std::uint32_t offset : BOOTLOADER_OFFSETS) {
        if (offset >= bytes.size() || byte_at(bytes, offset) != ESP_IMAGE_MAGIC) continue;
        // The bootloader must end below the partition table, so it is measured only on the bytes
        // before 0x8000.
        const std::string_view from = bytes.substr(offset, PARTITION_TABLE_ADDRESS - std::min<std::size_t>(offset, PARTITION_TABLE_ADDRESS));
        const std::optional<std::size_t> length = esp_image_length(from);
        if (!length || from.size() < 14) continue;
        const EspChip* chip = chip_by_id(le16(from, 12));
        // The chip id in header bytes 12 and 13 must name a chip that boots from this very offset,
        // so an image at 0x0 built for a chip that boots from 0x1000 is passed over. The first
        // match ends the search.
        if (chip == nullptr || chip->bootloader_offset != offset) continue;
        set.chip = chip_argument(chip->name);
        set.settings.size = header_flash_size(from);
        set.files.push_back(part(BOOTLOADER_ROLE, offset, offset + *length));
        spans.push_back({offset, offset + *length});
        break;
    }
    if (set.files.empty()) {
        reading.error = shown + " holds no bootloader at its chip's offset (0x0, 0x1000 or 0x2000)";
        return reading;
    }
    // The table is cut at its size or at the file's end, whichever comes first.
    const std::size_t table_end = std::min<std::size_t>(bytes.size(), PARTITION_TABLE_ADDRESS + PARTITION_TABLE_SIZE);
    const std::optional<std::vector<Partition>> partitions =
        parse_partition_table(bytes.substr(PARTITION_TABLE_ADDRESS, table_end - PARTITION_TABLE_ADDRESS));
    if (!partitions) {
        reading.error = shown + " holds no valid partition table at 0x8000";
        return reading;
    }
    set.files.push_back(part(PARTITION_TABLE_ROLE, PARTITION_TABLE_ADDRESS, table_end));
    spans.push_back({PARTITION_TABLE_ADDRESS, table_end});
    bool app_found = false;
    for (const Partition& p : *partitions) {
        if (p.offset >= bytes.size()) continue;
        // A partition reaching past the file is clipped to the file's end; one that starts beyond
        // it is skipped.
        const std::size_t end = std::min<std::size_t>(bytes.size(), std::size_t{p.offset} + p.size);
        const std::string_view inside = bytes.substr(p.offset, end - p.offset);
        // The span is recorded before the erased check, so an all-0xFF partition still covers its
        // bytes in the gap check below.
        spans.push_back({p.offset, end});
        if (erased(inside)) continue;
        if (p.type == APP) {
            const std::optional<std::size_t> length = esp_image_length(inside);
            if (!length) {
                reading.error = shown + " holds no whole app image in " + shown_text(p.label) + " at " + hex_text(p.offset);
                return reading;
            }
            // Anything but 0xFF after the app image inside its partition would not be written, so
            // it refuses the file.
            if (!erased(inside.substr(*length))) {
                reading.error = shown + " holds bytes after the app image in " + shown_text(p.label) + " at " +
                                hex_text(p.offset + *length);
                return reading;
            }
            // The first app found takes the "app" role; any later one goes by its label.
            set.files.push_back(part(app_found ? p.label : APP_ROLE, p.offset, p.offset + *length));
            app_found = true;
            continue;
        }
        // Data up to its last sector that is not erased.
        std::size_t used = inside.find_last_not_of('\xFF') + 1;
        used = std::min((used + SECTOR - 1) / SECTOR * SECTOR, inside.size());
        set.files.push_back(part(p.subtype == OTA ? OTADATA_ROLE : p.label, p.offset, p.offset + used));
    }
    if (!app_found) {
        reading.error = shown + " holds no app in any app partition of its table";
        return reading;
    }
    // Bytes that no part takes would be lost without a word.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // Spans may overlap or nest; `at` holds the furthest end covered so far, and each gap before
    // the next span must be all 0xFF.
    std::size_t first_outside = std::string_view::npos;
    std::size_t at = 0;
    for (const Span& span : spans) {
        if (span.begin > at) {
            const std::size_t found = bytes.substr(at, span.begin - at).find_first_not_of('\xFF');
            if (found != std::string_view::npos) {
                first_outside = at + found;
                break;
            }
        }
        at = std::max(at, span.end);
    }
    // After the last span, the file's tail is checked the same way.
    if (first_outside == std::string_view::npos && at < bytes.size()) {
        const std::size_t found = bytes.substr(at).find_first_not_of('\xFF');
        if (found != std::string_view::npos) first_outside = at + found;
    }
    if (first_outside != std::string_view::npos) {
        reading.error = shown + " holds bytes at " + hex_text(first_outside) +
                        " outside its bootloader, partition table and partitions";
        return reading;
    }
    // Parts were added as bootloader, table, then partitions in table order, so they are put in
    // offset order here.
    sort_by_offset(set);
    reading.set = std::move(set);
    return reading;
}

}  // namespace flash
