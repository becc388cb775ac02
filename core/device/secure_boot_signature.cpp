#include "device/secure_boot_signature.hpp"

#include "platform/digest.hpp"
#include "platform/rsa_pss.hpp"

#include <cstdint>
#include <cstring>

namespace flash {

namespace {

constexpr std::size_t SECTOR = 4096;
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

std::uint32_t le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

SignatureCheck check_secure_boot_signature(std::string_view image) {
    SignatureCheck check;
    if (image.size() < 2 * SECTOR || image.size() % SECTOR != 0) return check;
    const std::size_t sector = image.size() - SECTOR;
    const std::string_view block = image.substr(sector, CRC_COVERS + 4);
    if (static_cast<unsigned char>(block[0]) != MAGIC) return check;
    const unsigned char scheme = static_cast<unsigned char>(block[1]);
    if (scheme != RSA_PSS && scheme != ECDSA) {
        check.verdict = SignatureCheck::Verdict::damaged;
        check.why = "its signature block names an unknown scheme";
        return check;
    }
    if (crc32_of(block.substr(0, CRC_COVERS)) != le32(block, CRC_COVERS)) {
        check.verdict = SignatureCheck::Verdict::damaged;
        check.why = "its signature block's CRC is wrong";
        return check;
    }
    if (scheme == ECDSA) {
        check.verdict = SignatureCheck::Verdict::ecdsa;
        return check;
    }
    const Sha256Digest digest = sha256(image.substr(0, sector));
    if (std::memcmp(digest.data(), block.data() + 4, digest.size()) != 0) {
        check.verdict = SignatureCheck::Verdict::damaged;
        check.why = "the digest in its signature block is not the image's";
        return check;
    }
    // The numbers stand little-endian, for the chip's RSA peripheral.
    const auto big_endian = [&](std::size_t at, std::size_t size) {
        const std::string_view little = block.substr(at, size);
        return std::string(little.rbegin(), little.rend());
    };
    const std::string modulus = big_endian(MODULUS_AT, RSA_BYTES);
    const std::string signature = big_endian(SIGNATURE_AT, RSA_BYTES);
    if (!rsa_pss_sha256_verifies(modulus, le32(block, EXPONENT_AT), block.substr(4, 32), signature)) {
        check.verdict = SignatureCheck::Verdict::damaged;
        check.why = "its signature does not verify with the key in its block";
        return check;
    }
    check.verdict = SignatureCheck::Verdict::rsa;
    check.key_digest = sha256(block.substr(MODULUS_AT, KEY_BYTES));
    return check;
}

}  // namespace flash
