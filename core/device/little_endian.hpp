#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Numbers as ESP images, partition tables, NVS pages and eFuse words hold
// them: least significant byte first. The caller has checked that the bytes
// are there.
namespace flash {

inline unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

inline std::uint32_t le16(std::string_view bytes, std::size_t at) {
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}

inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

}  // namespace flash
