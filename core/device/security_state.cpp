/*
 * Turns what a chip reports about its eFuses into a SecurityState, either from esptool's
 * get-security-info lines or from the ESP32's raw eFuse words, and back into words with
 * security_words. read_key_blocks depends on the key_purposes and revoked_keys that
 * security_from_security_info fills, so it must run afterwards on the same state.
 * says_secure_download_mode reads probe output separately.
 */
#include "device/security_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>

namespace flash {

namespace {

// Base 0 lets strtoul take "0x…" hex as well as decimal, and it skips leading spaces. The result
// is none when the label is absent or no digits follow it.
std::optional<unsigned long> number_after(const std::string& line, std::string_view label) {
    const auto at = line.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* start = line.c_str() + at + label.size();
    char* end = nullptr;
    const unsigned long value = std::strtoul(start, &end, 0);
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SecurityState> security_from_security_info(const std::vector<std::string>& lines) {
    std::optional<unsigned long> flags, crypt_count;
    SecurityState state;
    for (const std::string& line : lines) {
        // Flags come from the first line carrying them, while each later "Crypt Count" line
        // overwrites the earlier count.
        if (!flags) flags = number_after(line, "Flags: ");
        if (line.find("Crypt Count") != std::string::npos) crypt_count = number_after(line, "): ");
        // "Key Purposes: (9, 0, 0, 0, 0, 0, 0)"
        if (line.starts_with("Key Purposes: (")) {
            // 15 is the length of "Key Purposes: (". strtol skips the space after each comma, and
            // the loop stops at ')' or any other non-comma.
            const char* at = line.c_str() + 15;
            for (char* end = nullptr;; at = end + 1) {
                const long purpose = std::strtol(at, &end, 10);
                if (end == at) break;
                state.key_purposes.push_back(static_cast<int>(purpose));
                if (*end != ',') break;
            }
        }
    }
    if (!flags) return std::nullopt;
    state.secure_boot = (*flags & 0x1) != 0;
    state.secure_download_mode = (*flags & 0x4) != 0;
    for (int key = 0; key < 3; ++key) {
        // Bits 3 to 5 mark slots 0 to 2 revoked, so flags 0x11 give secure boot on and slot 1
        // revoked.
        if ((*flags & (0x8UL << key)) != 0) state.revoked_keys.push_back(key);
    }
    // A missing crypt count leaves encryption off. A count of 3 (two bits) is off, and 7 (three
    // bits) is on.
    state.flash_encryption = crypt_count && (std::popcount(*crypt_count) % 2) == 1;
    return state;
}

void read_key_blocks(SecurityState& state, const std::string& blocks) {
    constexpr int SECURE_BOOT_DIGEST0 = 9;
    for (std::size_t block = 0; block < state.key_purposes.size(); ++block) {
        // Purposes 9 to 11 map to digest slots 0 to 2, and block n is bytes n*32 to n*32+31 of
        // `blocks`. Purposes (9, 0, 10) with slot 1 revoked trust bytes 0 to 31 and revoke bytes
        // 64 to 95. A short `blocks` ends the scan.
        const int digest = state.key_purposes[block] - SECURE_BOOT_DIGEST0;
        if (digest < 0 || digest > 2) continue;
        Sha256Digest value{};
        if ((block + 1) * value.size() > blocks.size()) break;
        std::copy_n(blocks.begin() + static_cast<std::ptrdiff_t>(block * value.size()), value.size(), value.begin());
        const auto& revoked = state.revoked_keys;
        const bool is_revoked = std::find(revoked.begin(), revoked.end(), digest) != revoked.end();
        (is_revoked ? state.revoked_key_digests : state.trusted_key_digests).push_back(value);
    }
}

SecurityState security_from_esp32_efuses(std::uint32_t word0, std::uint32_t word6, unsigned revision_major,
                                         const std::optional<Sha256Digest>& block2) {
    SecurityState state;
    // word0 0x00100000 gives a count of 1, so encryption is on.
    const std::uint32_t crypt_count = (word0 >> 20) & 0x7F;
    state.flash_encryption = std::popcount(crypt_count) % 2 == 1;
    if (state.flash_encryption) state.flash_encryption_release = (word6 & (1U << 7)) != 0;
    // Release mode is only judged while encryption is on. ABS_DONE_1 counts as v2 only from
    // revision 3, and BLOCK2 is trusted only if the caller read it.
    const bool v2 = revision_major >= 3 && (word6 & (1U << 5)) != 0;
    state.secure_boot_v1 = (word6 & (1U << 4)) != 0;
    state.secure_boot = state.secure_boot_v1 || v2;
    if (v2 && block2) state.trusted_key_digests.push_back(*block2);
    return state;
}

bool says_secure_download_mode(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.starts_with("Chip type:") && line.find("in Secure Download Mode") != std::string::npos) return true;
    }
    return false;
}

std::string security_words(const SecurityState& state) {
    std::string words;
    const auto add = [&](const std::string& word) { words += (words.empty() ? "" : ", ") + word; };
    if (state.flash_encryption) {
        add(!state.flash_encryption_release     ? "flash encryption"
            : *state.flash_encryption_release   ? "flash encryption (release mode)"
                                                : "flash encryption (development mode)");
    }
    if (state.secure_boot) add("secure boot");
    if (state.secure_download_mode) add("Secure Download Mode");
    return words;
}

}  // namespace flash
