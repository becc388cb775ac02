#pragma once

#include "platform/digest.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// The secure boot v2 signature sector an image carries (espsecure sign-data
// --version 2), where ESP-IDF's bootloader reads it: right after the image's
// own bytes (image_end), rounded up to 4 KiB; the blocks sign the SHA-256 of
// everything before it. Bytes after the sector (padding, or a second sector
// left by signing again without --append-signatures) are not read. The
// sector holds up to three 1216-byte blocks: magic 0xE7, the scheme (2:
// RSA-3072-PSS, 3: ECDSA), the image's digest, the public key, the
// signature, and a CRC-32 of its first 1196 bytes; the rest is 0xFF.
struct SignatureCheck {
    enum class Verdict {
        absent,   // no block here (no magic, or the file ends first)
        damaged,  // a block is here, but its CRC, its digest of the image or its signature is wrong
        ecdsa,    // signed with ECDSA, which this tool does not check
        rsa,      // an RSA-3072-PSS signature of the image that verifies with the block's key
    };
    Verdict verdict = Verdict::absent;
    std::string why;  // for `damaged`: what is wrong, in a few words
    // For `rsa`: the SHA-256 of the key as the block holds it (n, e, R, M′:
    // 776 bytes), which a secure boot chip keeps the digests of the keys it trusts as.
    Sha256Digest key_digest{};
};

// The sector's first `blocks` blocks, in order, each checked on its own.
std::vector<SignatureCheck> check_secure_boot_signatures(std::string_view image, unsigned blocks);

// How many blocks the bootloader of the chip whose image chip id is
// `chip_id` tries: one on the ESP32 and the ESP32-C2, three on the others.
unsigned signature_blocks_tried(unsigned chip_id);

// The block the bootloader starts the image by, trying them in order: the
// first RSA signature of the image whose key is among `trusted`. None when
// no block is.
std::optional<std::size_t> block_started_by(const std::vector<SignatureCheck>& blocks,
                                            const std::vector<Sha256Digest>& trusted);

}  // namespace flash
