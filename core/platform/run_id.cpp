/*
 * Makes a random version 4 UUID as lowercase hex text from 16 bytes drawn from std::random_device.
 */
#include "platform/run_id.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace flash {

std::string new_run_id() {
    std::random_device entropy;  // the system's own source, not a seeded generator
    std::array<unsigned char, 16> bytes{};
    // Four bytes per draw, low byte first, so the 16 bytes take four calls.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned value = entropy();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 36 characters of hex and hyphens plus the terminating NUL. Only the marked bits change:
    // bytes[6] 0xAB becomes 0x4B.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace flash
