#pragma once

#include <cstdint>
#include <string_view>

namespace flash {

// Whether `signature` is an RSA-PSS signature (SHA-256, MGF1 with SHA-256,
// a 32-byte salt) of the SHA-256 `digest` by the key of modulus `modulus`
// and exponent `exponent`. Numbers are big-endian bytes. By the platform's
// own cryptography: libcrypto on Linux, the Security framework on macOS.
bool rsa_pss_sha256_verifies(std::string_view modulus, std::uint32_t exponent, std::string_view digest,
                             std::string_view signature);

}  // namespace flash
