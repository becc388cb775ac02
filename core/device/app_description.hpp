#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flash {

// What an ESP-IDF application says of itself (its esp_app_desc_t, right
// after the image header and the first segment's header), and what it
// prints of it when it starts.
struct AppDescription {
    std::string project;
    std::string version;
    std::array<std::uint8_t, 32> elf_sha256{};

    // The ELF SHA-256 in lower-case hexadecimal, all 64 digits.
    std::string elf_sha256_hex() const;
    bool operator==(const AppDescription&) const = default;
};

// The description in an image's first bytes, or none when they hold none.
std::optional<AppDescription> read_app_description(std::string_view image);

}  // namespace flash
