#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace flash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `data`, for checking an image's appended digest.
Sha256Digest sha256(std::string_view data);

// The processor's SHA instructions where it has them, or plain C++; tests
// compare the two.
enum class Sha256Implementation { fastest, portable };
Sha256Digest sha256(std::string_view data, Sha256Implementation implementation);
bool sha256_has_fast_path();

}  // namespace flash
