/*
 * Measures an ESP image from its header by walking its segment lengths, and uses that length to
 * look for a secure boot signature sector right after it. Both functions read only the bytes given
 * and give none or false when the image runs past them.
 */
#include "device/image_extent.hpp"

#include "device/little_endian.hpp"

#include <cstdint>

namespace flash {

namespace {

constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t SEGMENT_HEADER_SIZE = 8;
constexpr unsigned MAX_SEGMENTS = 16;
constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t SECTOR = 0x1000;
constexpr unsigned char SIGNATURE_MAGIC = 0xE7;

}  // namespace

std::optional<std::size_t> esp_image_length(std::string_view bytes) {
    // Byte 0 is the image magic and byte 1 the segment count, which must be 1 to 16.
    if (bytes.size() < HEADER_SIZE || byte_at(bytes, 0) != 0xE9) return std::nullopt;
    const unsigned count = byte_at(bytes, 1);
    if (count == 0 || count > MAX_SEGMENTS) return std::nullopt;
    std::size_t at = HEADER_SIZE;
    for (unsigned segment = 0; segment < count; ++segment) {
        // The bytes left are compared before advancing, so a bogus length cannot step past the
        // end.
        if (bytes.size() - at < SEGMENT_HEADER_SIZE) return std::nullopt;
        const std::uint32_t length = le32(bytes, at + 4);
        at += SEGMENT_HEADER_SIZE;
        if (bytes.size() - at < length) return std::nullopt;
        at += length;
    }
    // At 0x45 this gives 0x50; an aligned 0x40 also gives 0x50, because the checksum needs a block
    // of its own.
    at += 16 - at % 16;  // the checksum is the last byte of a 16-byte block
    // Byte 23 is the header's hash_appended flag.
    if (byte_at(bytes, 23) == 1) at += DIGEST_SIZE;
    if (at > bytes.size()) return std::nullopt;
    return at;
}

bool signature_block_follows(std::string_view bytes) {
    const std::optional<std::size_t> length = esp_image_length(bytes);
    if (!length) return false;
    // The image's end rounded up to a 4 KiB sector: 0x1234 becomes 0x2000.
    const std::size_t sector = (*length + SECTOR - 1) / SECTOR * SECTOR;
    if (bytes.size() < sector + 2) return false;
    const unsigned scheme = byte_at(bytes, sector + 1);
    return byte_at(bytes, sector) == SIGNATURE_MAGIC && (scheme == 0x02 || scheme == 0x03);
}

}  // namespace flash
