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

// Bytes as lowercase hexadecimal digits, two to a byte.
std::string hex_digits(const std::uint8_t* bytes, std::size_t count);
template <std::size_t N>
std::string hex_digits(const std::array<std::uint8_t, N>& bytes) {
    return hex_digits(bytes.data(), N);
}

}  // namespace flash
