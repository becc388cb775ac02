/*
 * Checks that a firmware file is an ESP application image fit for an app slot, and stops the run
 * with a reason otherwise. inspect_image judges raw bytes in a fixed order: partition table, size,
 * magic byte, segment headers, XOR checksum, optional SHA-256 digest, then whether any segment
 * loads into flash-mapped memory. check_firmware_image reads the file, runs that inspection and
 * turns each fault into a stop, keeping a digest of the bytes; ensure_firmware_unchanged later
 * rereads the file and compares size and digest with it. image_end walks the same segment layout
 * to find where an image ends.
 */
#include "device/firmware_image.hpp"

#include "device/esp_chips.hpp"
#include "report/fatal_stop.hpp"
#include "device/flash_layout.hpp"
#include "device/little_endian.hpp"
#include "platform/digest.hpp"
#include "report/shown_text.hpp"
#include "platform/utf8_path.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace flash {

namespace fs = std::filesystem;

namespace {

// The image header's length; segment headers start right after it.
constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t SEGMENT_HEADER_SIZE = 8;
// More segments than this, or none, marks the image damaged.
constexpr unsigned MAX_SEGMENTS = 16;
constexpr unsigned char CHECKSUM_SEED = 0xEF;
constexpr std::size_t DIGEST_SIZE = 32;
// Where a whole-flash image's partition table lands in the file: at flash
// offset 0x8000, less the bootloader offset the file may start at.
constexpr std::size_t PARTITION_TABLE_OFFSETS[] = {0x8000, 0x7000, 0x6000};

// Tests each candidate offset for a partition table start: two fixed bytes, a third of at most 1,
// and a 32-bit word at +4 that is a multiple of 0x1000. Offsets past the bytes held are passed
// over.
bool holds_partition_table(std::string_view bytes) {
    return std::any_of(std::begin(PARTITION_TABLE_OFFSETS), std::end(PARTITION_TABLE_OFFSETS), [&](std::size_t at) {
        return at + 8 <= bytes.size() && byte_at(bytes, at) == 0xAA && byte_at(bytes, at + 1) == 0x50 &&
               byte_at(bytes, at + 2) <= 1 && le32(bytes, at + 4) % 0x1000 == 0;
    });
}

// A damaged result carries its reason and no image.
ImageInspection damaged(std::string what) { return {ImageFault::damaged, std::move(what), {}}; }

std::string ends_inside(unsigned segment, unsigned count) {
    return "it ends inside segment " + std::to_string(segment) + " of " + std::to_string(count);
}

}  // namespace

ImageInspection inspect_image(std::string_view bytes, std::uint64_t file_size, std::uint64_t slot_capacity) {
    // The partition table test comes first, so a whole-flash file is named as such even when it is
    // also too large for a slot.
    if (holds_partition_table(bytes)) return {ImageFault::whole_flash, {}, {}};
    if (file_size == 0) return {ImageFault::empty, {}, {}};
    // file_size rather than bytes.size() is compared, because for a file over the slot capacity
    // only its leading part is held.
    if (file_size > slot_capacity) return {ImageFault::too_large, {}, {}};
    if (bytes.empty() || byte_at(bytes, 0) != ESP_IMAGE_MAGIC) return {ImageFault::not_esp_image, {}, {}};

    // Byte 1 holds the segment count; with a single byte, count stays 0 and the short header is
    // reported below.
    const unsigned count = bytes.size() > 1 ? byte_at(bytes, 1) : 0;
    if (bytes.size() > 1 && (count == 0 || count > MAX_SEGMENTS)) {
        return damaged("it has " + std::to_string(count) + " segments");
    }
    if (bytes.size() < HEADER_SIZE) return damaged(ends_inside(1, count));

    std::vector<std::uint32_t> load_addresses;
    unsigned char checksum = CHECKSUM_SEED;
    std::size_t at = HEADER_SIZE;
    for (unsigned segment = 1; segment <= count; ++segment) {
        // `at` never passes bytes.size() here, so this unsigned subtraction cannot wrap, and
        // comparing the remainder avoids overflow in at + length.
        if (bytes.size() - at < SEGMENT_HEADER_SIZE) return damaged(ends_inside(segment, count));
        const std::uint32_t length = le32(bytes, at + 4);
        // Segment lengths must be multiples of 4.
        if (length % 4 != 0) {
            return damaged("segment " + std::to_string(segment) + " has a length of " + std::to_string(length));
        }
        load_addresses.push_back(le32(bytes, at));
        at += SEGMENT_HEADER_SIZE;
        if (bytes.size() - at < length) return damaged(ends_inside(segment, count));
        // Only segment data enters the XOR checksum, not the segment headers.
        for (const char c : bytes.substr(at, length)) checksum ^= static_cast<unsigned char>(c);
        at += length;
    }

    // Zero padding, then the checksum as the last byte of a 16-byte block.
    const std::size_t checksum_at = at + (15 - at % 16);
    // With data ending at 100, 100 % 16 is 4, so the checksum sits at 111, the last byte before
    // 112.
    if (checksum_at >= bytes.size() || byte_at(bytes, checksum_at) != checksum) {
        return damaged("its checksum does not match");
    }
    // Byte 23 says whether a SHA-256 digest follows; only 0 and 1 are accepted.
    const unsigned digest_flag = byte_at(bytes, 23);
    if (digest_flag > 1) return damaged("its digest flag is " + std::to_string(digest_flag));
    if (digest_flag == 1) {
        const std::size_t digest_at = checksum_at + 1;
        // The digest covers every byte from the header through the checksum byte, and the 32 bytes
        // right after the checksum must equal it.
        const Sha256Digest expected = sha256(bytes.substr(0, digest_at));
        if (bytes.size() - digest_at < DIGEST_SIZE ||
            std::memcmp(expected.data(), bytes.data() + digest_at, DIGEST_SIZE) != 0) {
            return damaged("its SHA-256 digest does not match");
        }
    }

    // The chip id and revision fields come from little-endian values at header offsets 12 through
    // 18, next to the judged file size.
    FirmwareImage image{file_size, le16(bytes, 12), byte_at(bytes, 14), le16(bytes, 15), le16(bytes, 17)};
    // For a chip id the table lacks, the flash-mapping test is skipped and the image passes.
    if (const EspChip* chip = chip_by_id(image.chip_id)) {
        const bool maps_from_flash = std::any_of(load_addresses.begin(), load_addresses.end(),
                                                 [&](std::uint32_t a) { return chip->maps_from_flash(a); });
        // No segment in a flash-mapped range means the program runs only from RAM or is a
        // bootloader.
        if (!maps_from_flash) return {ImageFault::not_application, {}, image};
    }
    return {ImageFault::none, {}, image};
}

// Unlike inspect_image it checks no checksum, digest or segment count, only that each segment and
// the padded end fit within the bytes.
std::optional<std::size_t> image_end(std::string_view bytes) {
    if (bytes.size() < HEADER_SIZE) return std::nullopt;
    std::size_t at = HEADER_SIZE;
    for (unsigned segment = 0; segment < byte_at(bytes, 1); ++segment) {
        if (bytes.size() - at < SEGMENT_HEADER_SIZE) return std::nullopt;
        const std::uint32_t length = le32(bytes, at + 4);
        at += SEGMENT_HEADER_SIZE;
        if (bytes.size() - at < length) return std::nullopt;
        at += length;
    }
    // process_checksum: "length = (length + 15) & ~15; // Pad to next full 16 byte block"
    at = (at + 1 + 15) & ~std::size_t{15};
    // process_appended_hash_and_sig: "data->image_len += HASH_LEN;"
    if (byte_at(bytes, 23) == 1) at += DIGEST_SIZE;
    // With data ending at 100 the padded end is 112, or 144 when a digest follows; an end past the
    // bytes held gives no result.
    if (at > bytes.size()) return std::nullopt;
    return at;
}

namespace {

// The file's bytes, as far as they tell what it is: the whole file when it
// fits a slot, else only as far as a partition table could tell. Empty
// optional when it cannot be read.
std::optional<std::string> read_image_bytes(const std::string& fw_path, std::uint64_t size) {
    // For a file larger than a slot only WHOLE_FLASH_PROBE_BYTES are read, enough for the
    // partition table test.
    std::string bytes(size > APP_SLOT_CAPACITY ? WHOLE_FLASH_PROBE_BYTES : static_cast<std::size_t>(size), '\0');
    std::ifstream in(fw_path, std::ios::binary);
    if (!in) return std::nullopt;
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than measured just shortens the buffer; only a stream error counts as
    // unreadable.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

FirmwareImage check_firmware_image(const std::string& fw_path) {
    const std::string shown = shown_text(fw_path);
    std::error_code ec;
    // An error while checking the path counts as not a file.
    if (!fs::is_regular_file(path_from_utf8(fw_path), ec)) die(StopReason::firmware_unusable, "Firmware is not a file: " + shown);
    const std::uint64_t size = fs::file_size(path_from_utf8(fw_path), ec);
    if (ec) die(StopReason::firmware_unusable, "Firmware cannot be read: " + shown);
    const std::optional<std::string> read = read_image_bytes(fw_path, size);
    if (!read) die(StopReason::firmware_unusable, "Firmware cannot be read: " + shown);
    const std::string& bytes = *read;
    // A file that shrank since it was measured is judged by what it holds.
    const std::uint64_t judged_size = size > APP_SLOT_CAPACITY ? size : bytes.size();

    // For a file over the capacity, judged_size keeps the measured size so inspect_image reports
    // it as too large.
    const ImageInspection inspection = inspect_image(bytes, judged_size);
    switch (inspection.fault) {
        case ImageFault::none: {
            FirmwareImage image = inspection.image;
            // The digest of the whole file, which ensure_firmware_unchanged compares later.
            image.file_digest = sha256(bytes);
            image.description = read_app_description(bytes);
            return image;
        }
        case ImageFault::whole_flash:
            die(StopReason::firmware_whole_flash,
                "Firmware is a whole-flash image (bootloader, partition table and application), not an "
                "application image: " + shown);
        case ImageFault::empty:
            die(StopReason::firmware_unusable, "Firmware is empty: " + shown);
        case ImageFault::too_large:
            die(StopReason::firmware_too_large, "Firmware too large for an app slot: " + std::to_string(size) +
                                                    " bytes (at most " + std::to_string(APP_SLOT_CAPACITY) + ").");
        case ImageFault::not_esp_image:
            die(StopReason::firmware_unusable, "Firmware is not an ESP application image: " + shown);
        case ImageFault::damaged:
            die(StopReason::firmware_damaged, "Firmware is damaged (" + inspection.damage + "): " + shown);
        case ImageFault::not_application:
            die(StopReason::firmware_not_application,
                "Firmware is a bootloader or a RAM-only program, not an application image: " + shown);
    }
    // Reached only for a fault value the switch does not name.
    die(StopReason::firmware_unusable, "Firmware cannot be read: " + shown);
}

void ensure_firmware_unchanged(const std::string& fw_path, const FirmwareImage& checked, bool device_written) {
    std::error_code ec;
    // A path that is no longer a regular file measures 0, which never equals a checked size, since
    // an empty file is refused earlier.
    const std::uint64_t size =
        fs::is_regular_file(path_from_utf8(fw_path), ec) ? fs::file_size(path_from_utf8(fw_path), ec) : 0;
    if (!ec && size == checked.size) {
        const std::optional<std::string> bytes = read_image_bytes(fw_path, size);
        // Rereading and hashing the whole file catches changes that keep the size; a short read
        // fails the size comparison.
        if (bytes && bytes->size() == size && sha256(*bytes) == checked.file_digest) return;
    }
    die(StopReason::firmware_changed,
        "Firmware changed while flashing: " + shown_text(fw_path) + ". Flash it again.\n" +
            (device_written ? "Stopped: the device may be partly written. Flash it again before use."
                     : "Stopped before anything was written to the device."));
}

}  // namespace flash
