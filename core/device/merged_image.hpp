#pragma once

#include "device/flasher_args.hpp"

#include <string>
#include <string_view>

namespace flash {

// Whether a file's first bytes are a merged image as esptool merge-bin makes
// it from 0x0: a partition table at 0x8000.
bool looks_like_merged_image(std::string_view first_bytes);

// A merged image split into the set it was made from: the bootloader at its
// chip's offset (its image's length), the partition table at 0x8000, and
// each partition that holds anything: an app by its image's length, data up
// to its last sector that is not erased. The chip is the bootloader's, the
// flash size the one its header names; mode and frequency stay as the
// header has them. Bytes outside all of these refuse the image.
SetReading split_merged_image(const std::string& path);

// The first bytes that tell: up to the partition table's first entry.
inline constexpr std::size_t MERGED_PROBE_BYTES = 0x8000 + 32;

}  // namespace flash
