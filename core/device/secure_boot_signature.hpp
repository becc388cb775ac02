#pragma once

#include <string>
#include <string_view>

namespace flash {

// The secure boot v2 signature an image carries (espsecure sign-data
// --version 2): the image padded to a multiple of 4 KiB, then one 4 KiB
// sector whose first 1216-byte block holds magic 0xE7, the scheme (2:
// RSA-3072-PSS, 3: ECDSA), the SHA-256 of everything before the sector, the
// public key and the signature, and a CRC-32 of its first 1196 bytes.
struct SignatureCheck {
    enum class Verdict {
        unsigned_image,  // no signature sector at the end
        damaged,         // a block is there, but its CRC or its digest of the image is wrong
        ecdsa,           // signed with ECDSA, which this tool does not check
        rsa,             // an RSA-3072 block whose CRC and image digest are right
    };
    Verdict verdict = Verdict::unsigned_image;
    std::string why;  // for `damaged`: what is wrong, in a few words
};

SignatureCheck check_secure_boot_signature(std::string_view image);

// zlib's CRC-32, as the block's check sum.
unsigned long crc32_of(std::string_view data);

}  // namespace flash
