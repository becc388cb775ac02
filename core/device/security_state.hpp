#pragma once

#include "platform/digest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// What a controller's eFuses say of its security: each feature as the chip
// reports it, unknown where it was not read.
struct SecurityState {
    bool flash_encryption = false;
    // Release mode (manual encryption in download mode disabled), where the chip tells.
    std::optional<bool> flash_encryption_release;
    bool secure_boot = false;
    bool secure_download_mode = false;
    std::vector<int> revoked_keys;  // secure boot key slots 0 to 2 revoked
    // Each eFuse key block's purpose, as get-security-info lists them (9 to
    // 11: SECURE_BOOT_DIGEST0 to 2).
    std::vector<int> key_purposes;
    bool secure_boot_v1 = false;    // the ESP32's older scheme (ABS_DONE_0)
    // The digests of the secure boot keys it trusts, where they were read.
    std::vector<Sha256Digest> trusted_key_digests;
    // Those it once trusted and has revoked.
    std::vector<Sha256Digest> revoked_key_digests;

    bool operator==(const SecurityState&) const = default;
};

// From esptool's get-security-info (ESP32-S2 and later): its "Flags:" line
// (the ROM's map: bit 0 secure boot, 2 Secure Download Mode, 3 to 5 a key
// revoked) and its crypt count (flash encryption on when an odd number of
// bits is set). None when the lines are not there.
std::optional<SecurityState> security_from_security_info(const std::vector<std::string>& lines);

// The digests a chip of the ESP32-S2 and later holds, from its key blocks
// (`blocks`, BLOCK_KEY0 onwards as read): each block whose purpose is
// SECURE_BOOT_DIGESTn is trusted, or revoked where digest n is.
void read_key_blocks(SecurityState& state, const std::string& blocks);

// The ESP32's, from the eFuse read words as esptool reads them: FLASH_CRYPT_CNT
// is bits 20 to 26 of the word at 0x3FF5A000; at 0x3FF5A018 bit 4 is
// ABS_DONE_0 (secure boot v1), bit 5 ABS_DONE_1 (v2, chip revision 3.0 and
// later), bit 7 "download manual encrypt disabled".
// With secure boot v2 on, BLOCK2 (read at 0x3FF5A058, 32 bytes) holds the
// digest of the key it trusts.
SecurityState security_from_esp32_efuses(std::uint32_t word0, std::uint32_t word6, unsigned revision_major,
                                         const std::optional<Sha256Digest>& block2 = std::nullopt);

// The ESP32's eFuse read words from 0x3FF5A000 up to the end of BLOCK2, in
// one dump-mem.
inline constexpr std::uint32_t ESP32_EFUSE_WORDS_ADDRESS = 0x3FF5A000;
inline constexpr std::uint32_t ESP32_EFUSE_WORDS_SIZE = 0x78;
inline constexpr std::uint32_t ESP32_BLOCK2_OFFSET = 0x58;

// The probe's output names a chip in Secure Download Mode ("Chip type: … in
// Secure Download Mode"), where flash-id itself fails.
bool says_secure_download_mode(const std::vector<std::string>& lines);

// "flash encryption (development mode), secure boot", for the record; empty
// when no feature is on.
std::string security_words(const SecurityState& state);

}  // namespace flash
