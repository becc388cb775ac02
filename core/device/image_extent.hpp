#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace flash {

// Where an ESP image that begins `bytes` ends: its header and segments, the
// zero padding and checksum byte, and the SHA-256 digest when the header
// says one follows. None when the bytes hold no whole image.
std::optional<std::size_t> esp_image_length(std::string_view bytes);

// A secure boot signature sector follows the image (its end rounded up to
// 4 KiB holds a block's magic 0xE7 and a scheme ESP-IDF signs with): the
// image is signed, whatever the signature is worth.
bool signature_block_follows(std::string_view bytes);

}  // namespace flash
