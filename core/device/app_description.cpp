/*
 * Reads the application description an ESP-IDF image carries at byte 32, checking its magic word
 * and copying out the version, the project name and the ELF SHA-256.
 */
#include "device/app_description.hpp"

#include "platform/digest.hpp"

#include <algorithm>

namespace flash {

namespace {

// Image header (24 bytes) and the first segment's header (8).
constexpr std::size_t DESCRIPTION_AT = 32;
constexpr std::size_t DESCRIPTION_SIZE = 256;
constexpr unsigned char MAGIC[] = {0x32, 0x54, 0xCD, 0xAB};

std::string text_field(std::string_view bytes, std::size_t at, std::size_t size) {
    const std::string_view field = bytes.substr(at, size);
    // A field with no NUL uses all its bytes; otherwise it stops at the first NUL.
    return std::string(field.substr(0, std::min(field.find('\0'), field.size())));
}

}  // namespace

std::string AppDescription::elf_sha256_hex() const { return hex_digits(elf_sha256); }

std::optional<AppDescription> read_app_description(std::string_view image) {
    // An image shorter than 288 bytes cannot hold the 256-byte description.
    if (image.size() < DESCRIPTION_AT + DESCRIPTION_SIZE) return std::nullopt;
    const std::string_view description = image.substr(DESCRIPTION_AT, DESCRIPTION_SIZE);
    if (!std::equal(std::begin(MAGIC), std::end(MAGIC), description.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return std::nullopt;
    }
    AppDescription app;
    app.version = text_field(description, 16, 32);
    app.project = text_field(description, 48, 32);
    // The digest's 32 bytes start at offset 144 within the description.
    for (std::size_t i = 0; i < app.elf_sha256.size(); ++i) {
        app.elf_sha256[i] = static_cast<std::uint8_t>(description[144 + i]);
    }
    return app;
}

}  // namespace flash
