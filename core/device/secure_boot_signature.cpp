#include "device/secure_boot_signature.hpp"

#include "device/esp_chips.hpp"
#include "device/firmware_image.hpp"
#include "device/little_endian.hpp"
#include "platform/digest.hpp"
#include "platform/rsa_pss.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace flash {

namespace {

constexpr std::size_t SECTOR = 4096;
constexpr std::size_t BLOCK_SIZE = 1216;
constexpr std::size_t CRC_COVERS = 1196;
constexpr unsigned char MAGIC = 0xE7;
constexpr unsigned char RSA_PSS = 0x02;
constexpr unsigned char ECDSA = 0x03;
// An RSA block: magic, scheme, 2 bytes, the image digest (32), then n (384),
// e (4), R (384), M′ (4) and the signature (384), numbers little-endian.
constexpr std::size_t RSA_BYTES = 384;
constexpr std::size_t MODULUS_AT = 36;
constexpr std::size_t EXPONENT_AT = MODULUS_AT + RSA_BYTES;
constexpr std::size_t KEY_BYTES = RSA_BYTES + 4 + RSA_BYTES + 4;
constexpr std::size_t SIGNATURE_AT = MODULUS_AT + KEY_BYTES;
// The image header's chip id of the ESP32-C2, whose ROM knows one block.
constexpr unsigned ESP32_C2_CHIP_ID = 12;

SignatureCheck damaged(std::string why) { return {SignatureCheck::Verdict::damaged, std::move(why), {}}; }

// One block, in the order ESP-IDF's validate_signature_block takes it:
// "block->magic_byte != ETS_SECURE_BOOT_V2_SIGNATURE_MAGIC || block->block_crc
// != esp_rom_crc32_le(0, (uint8_t *)block, CRC_SIGN_BLOCK_LEN)", then the
// scheme, then the digest and the signature.
SignatureCheck check_block(std::string_view block, const Sha256Digest& image_digest) {
    if (static_cast<unsigned char>(block[0]) != MAGIC) return {};
    if (crc32_of(block.substr(0, CRC_COVERS)) != le32(block, CRC_COVERS)) {
        return damaged("its signature block's CRC is wrong");
    }
    const unsigned char scheme = static_cast<unsigned char>(block[1]);
    if (scheme == ECDSA) return {SignatureCheck::Verdict::ecdsa, {}, {}};
    if (scheme != RSA_PSS) return damaged("its signature block names an unknown scheme");
    if (std::memcmp(image_digest.data(), block.data() + 4, image_digest.size()) != 0) {
        return damaged("the digest in its signature block is not the image's");
    }
    // The numbers stand little-endian, for the chip's RSA peripheral.
    const auto big_endian = [&](std::size_t at, std::size_t size) {
        const std::string_view little = block.substr(at, size);
        return std::string(little.rbegin(), little.rend());
    };
    const std::string modulus = big_endian(MODULUS_AT, RSA_BYTES);
    const std::string signature = big_endian(SIGNATURE_AT, RSA_BYTES);
    if (!rsa_pss_sha256_verifies(modulus, le32(block, EXPONENT_AT), block.substr(4, 32), signature)) {
        return damaged("its signature does not verify with the key in its block");
    }
    return {SignatureCheck::Verdict::rsa, {}, sha256(block.substr(MODULUS_AT, KEY_BYTES))};
}

}  // namespace

std::vector<SignatureCheck> check_secure_boot_signatures(std::string_view image, unsigned blocks) {
    std::vector<SignatureCheck> checks(blocks);
    const std::optional<std::size_t> end = image_end(image);
    if (!end) return checks;
    // verify_secure_boot_signature: "End of the image needs to be padded all
    // the way to a 4KB boundary, after the simple hash", "uint32_t padded_end
    // = ESP_ALIGN_UP(end, FLASH_SECTOR_SIZE);", and the sector is read there:
    // "sig_block = bootloader_mmap(end, sizeof(ets_secure_boot_signature_t));".
    const std::size_t sector = (*end + SECTOR - 1) / SECTOR * SECTOR;
    if (sector >= image.size()) return checks;
    const Sha256Digest digest = sha256(image.substr(0, sector));
    for (unsigned i = 0; i < blocks; ++i) {
        const std::size_t at = sector + i * BLOCK_SIZE;
        if (image.size() < at + BLOCK_SIZE) break;
        checks[i] = check_block(image.substr(at, BLOCK_SIZE), digest);
    }
    return checks;
}

unsigned signature_blocks_tried(unsigned chip_id) {
    // esp_rom's secure_boot.h: "#define SECURE_BOOT_NUM_BLOCKS 1" for the
    // ESP32 (its bootloader calls ets_secure_boot_verify_signature with
    // trusted.key_digests[0] alone) and the ESP32-C2, "#define
    // SECURE_BOOT_NUM_BLOCKS 3" for the others, whose ROM tries each block.
    return chip_id == ESP32_CHIP_ID || chip_id == ESP32_C2_CHIP_ID ? 1 : 3;
}

std::optional<std::size_t> block_started_by(const std::vector<SignatureCheck>& blocks,
                                            const std::vector<Sha256Digest>& trusted) {
    // esp_secure_boot_verify_sbv2_signature_block: an invalid block, or one
    // whose key is not trusted, is skipped ("continue"); the first that
    // verifies ends the search.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].verdict != SignatureCheck::Verdict::rsa) continue;
        if (std::find(trusted.begin(), trusted.end(), blocks[i].key_digest) != trusted.end()) return i;
    }
    return std::nullopt;
}

}  // namespace flash
