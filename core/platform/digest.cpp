/*
 * Gives lowercase hexadecimal text for bytes and a bitwise, table-free CRC-32.
 */
#include "platform/digest.hpp"

#include <string>

namespace flash {

std::string hex_digits(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: byte 0xA5 gives "a5".
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

std::uint32_t crc32_of(std::string_view data, std::uint32_t start) {
    // Inverting `start` on the way in and the result on the way out lets calls chain: `crc32_of(b,
    // crc32_of(a))` equals the CRC of a followed by b.
    std::uint32_t crc = start ^ 0xFFFFFFFFU;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        // `0U - (crc & 1U)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only then.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return crc ^ 0xFFFFFFFFU;
}

}  // namespace flash
