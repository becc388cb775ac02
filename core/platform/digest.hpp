#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace flash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `data`, by the platform's own digests: libcrypto
// on Linux, CommonCrypto on macOS.
Sha256Digest sha256(std::string_view data);

// MD5 of `data`, by the same means: the partition table's own check sum,
// nothing that needs to resist an attacker.
using Md5Digest = std::array<std::uint8_t, 16>;
Md5Digest md5(std::string_view data);

// CRC-32 (reflected polynomial 0xEDB88320) as zlib's crc32(data, start)
// computes it: with start 0 the standard CRC-32 (check value 0xCBF43926);
// with 0xFFFFFFFF what ESP-IDF's esp_rom_crc32_le(0xFFFFFFFF, …) gives, as
// NVS uses it (0xD202D277).
std::uint32_t crc32_of(std::string_view data, std::uint32_t start = 0);

// Bytes as lowercase hexadecimal digits, two to a byte.
std::string hex_digits(const std::uint8_t* bytes, std::size_t count);
template <std::size_t N>
std::string hex_digits(const std::array<std::uint8_t, N>& bytes) {
    return hex_digits(bytes.data(), N);
}

}  // namespace flash
