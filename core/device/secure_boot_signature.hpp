#pragma once

#include "platform/digest.hpp"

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
        damaged,         // a block is there, but its CRC, its digest of the image or its signature is wrong
        ecdsa,           // signed with ECDSA, which this tool does not check
        rsa,             // an RSA-3072-PSS signature of the image that verifies with the block's key
    };
    Verdict verdict = Verdict::unsigned_image;
    std::string why;  // for `damaged`: what is wrong, in a few words
    // For `rsa`: the SHA-256 of the key as the block holds it (n, e, R, M′:
    // 776 bytes), which a secure boot chip keeps the digests of the keys it trusts as.
    Sha256Digest key_digest{};
};

SignatureCheck check_secure_boot_signature(std::string_view image);



}  // namespace flash
