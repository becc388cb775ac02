#pragma once

#include "device/app_description.hpp"
#include "device/flash_layout.hpp"
#include "platform/digest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flash {

// What the tool reads from an application image's header: enough to tell
// whether the device can run it.
struct FirmwareImage {
    std::uint64_t size = 0;
    unsigned chip_id = 0;
    unsigned legacy_min_revision = 0;  // one byte, used when max_revision is 0
    unsigned min_revision = 0;         // major * 100 + minor
    unsigned max_revision = 0;         // 0 (legacy) or 0xFFFF: no upper bound
    Sha256Digest file_digest{};        // of the file's bytes as they were checked
    std::optional<AppDescription> description{};  // what an ESP-IDF app says of itself

    bool operator==(const FirmwareImage&) const = default;
};

enum class ImageFault { none, whole_flash, empty, too_large, not_esp_image, damaged, not_application };

struct ImageInspection {
    ImageFault fault = ImageFault::none;
    std::string damage;  // for `damaged`: what is wrong, in a few words
    FirmwareImage image;
};

// Judges a file from its bytes: `bytes` is the whole file when it fits an
// app slot, else at least its first WHOLE_FLASH_PROBE_BYTES; `file_size`
// is the file's size; `slot_capacity` the room an app slot has.
ImageInspection inspect_image(std::string_view bytes, std::uint64_t file_size,
                              std::uint64_t slot_capacity = APP_SLOT_CAPACITY);

// Where an application image's own bytes end, as ESP-IDF's bootloader
// counts them (esp_image_format.c): the header, the segments, the checksum
// byte padded to 16, then the SHA-256 when the header's hash_appended is 1.
// None when the bytes end first. Signatures and padding come after it.
std::optional<std::size_t> image_end(std::string_view bytes);

// How much of a file tells whether it holds a partition table.
inline constexpr std::size_t WHOLE_FLASH_PROBE_BYTES = 0x8000 + 32;

// Refuses, before any device work, a file that would be written and then
// never boot: no regular file, a whole-flash image, an empty or too large
// file, no ESP image, a damaged one, or no application. Reads the file once.
FirmwareImage check_firmware_image(const std::string& fw_path);

// Ends the run when the file no longer holds the bytes that were checked:
// esptool reads it by its path at every step, so a file replaced in between
// would reach the device unchecked. The message says whether anything had
// been written by then (`device_written`).
void ensure_firmware_unchanged(const std::string& fw_path, const FirmwareImage& checked, bool device_written);

}  // namespace flash
