/*
 * Builds secure-boot signed images for tests. The image is padded to whole 4 KiB sectors and
 * signed with RSA-PSS over its SHA-256. A sector of 1216-byte signature blocks, padded with 0xFF,
 * follows it. signature_appended keeps up to two valid blocks already present and adds a new one;
 * key_digest_of hashes the same key material that a block carries.
 */
#include "signed_image.hpp"

#include "device/secure_boot_signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace flash::test {

namespace {

// Deleters that free the OpenSSL objects on every return path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NumberFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct ContextFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Number = std::unique_ptr<BIGNUM, NumberFree>;

// Returns null when the file cannot be opened or holds no PEM private key.
std::unique_ptr<EVP_PKEY, KeyFree> read_key(const std::string& key_file) {
    FILE* file = std::fopen(key_file.c_str(), "r");
    if (!file) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

std::string little_endian(const BIGNUM* n, int size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(bytes.data()), size);
    return bytes;
}

std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// n, e, R = 2^6144 mod n and M′ = -n⁻¹ mod 2^32, as the block holds them.
std::string key_material(EVP_PKEY* key) {
    BIGNUM* n_raw = nullptr;
    BIGNUM* e_raw = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
    const Number n(n_raw), e(e_raw);
    const std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    const Number r(BN_new()), word(BN_new()), low(BN_new()), inverse(BN_new()), m(BN_new());
    BN_one(r.get());
    // R starts as 1 shifted left by 6144 bits, twice the 3072-bit modulus size.
    BN_lshift(r.get(), r.get(), 2 * 3072);
    BN_mod(r.get(), r.get(), n.get(), context.get());
    BN_one(word.get());
    BN_lshift(word.get(), word.get(), 32);
    BN_mod(low.get(), n.get(), word.get(), context.get());
    BN_mod_inverse(inverse.get(), low.get(), word.get(), context.get());
    // M′ is 2^32 minus the inverse of n's low word. If n mod 2^32 is 3, the inverse is 0xAAAAAAAB
    // and M′ is 0x55555555.
    BN_sub(m.get(), word.get(), inverse.get());
    // The result is 384 + 4 + 384 + 4 = 776 bytes, with e cut to 32 bits.
    return little_endian(n.get(), 384) + le32(static_cast<std::uint32_t>(BN_get_word(e.get()))) +
           little_endian(r.get(), 384) + le32(static_cast<std::uint32_t>(BN_get_word(m.get())));
}

// One signature block over `contents` (a multiple of 4 KiB) by the key in
// `key_file`; empty when the key cannot be read.
std::string signature_block(const std::string& contents, const std::string& key_file) {
    const auto key = read_key(key_file);
    if (!key) return {};
    const Sha256Digest digest = sha256(contents);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sign(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    std::string signature(384, '\0');
    std::size_t length = signature.size();
    // Signs with PSS padding, SHA-256 and a 32-byte salt; any failed step yields an empty block.
    if (!sign || EVP_PKEY_sign_init(sign.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(sign.get(), 32) != 1 ||
        EVP_PKEY_sign(sign.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, digest.data(),
                      digest.size()) != 1) {
        return {};
    }
    // The layout is magic 0xE7, version 2, two zero bytes, a 32-byte digest, 776 bytes of key
    // material and a 384-byte signature. The CRC follows at 1196, then 16 zeros, for 1216 bytes in
    // all.
    std::string block = "\xE7\x02";
    block.append(2, '\0');
    block.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    block += key_material(key.get());
    block.append(signature.rbegin(), signature.rend());  // little-endian, as the block holds it
    // The CRC covers the 1196 bytes before it, the same span valid_block checks.
    block += le32(static_cast<std::uint32_t>(crc32_of(block)));
    block.append(16, '\0');
    return block;
}

// espsecure's validate_signature_block: the magic, a known scheme and the CRC.
bool valid_block(std::string_view block) {
    const auto crc = static_cast<std::uint32_t>(crc32_of(block.substr(0, 1196)));
    return static_cast<unsigned char>(block[0]) == 0xE7 && (block[1] == 2 || block[1] == 3) &&
           block.substr(1196, 4) == le32(crc);
}

// At most three blocks, 3648 bytes, are ever passed in; the rest of the sector is 0xFF.
std::string sector_of(const std::string& blocks) { return blocks + std::string(4096 - blocks.size(), '\xFF'); }

}  // namespace

std::string signed_image(const std::string& image, const std::string& key_file) {
    std::string padded = image;
    // Rounds up to whole sectors: a 5000-byte image becomes 8192 bytes.
    padded.resize((padded.size() + 4095) / 4096 * 4096, '\xFF');
    const std::string block = signature_block(padded, key_file);
    return block.empty() ? std::string() : padded + sector_of(block);
}

std::string signature_appended(const std::string& signed_file, const std::string& key_file) {
    // The file must be whole sectors, with the last one holding the signatures.
    if (signed_file.size() < 4096 || signed_file.size() % 4096 != 0) return {};
    const std::string contents = signed_file.substr(0, signed_file.size() - 4096);
    std::string blocks;
    // Reads existing blocks from the start of the last sector, stopping at the first invalid one
    // or after two, so the new block is at most the third.
    for (std::size_t at = contents.size(); at + 1216 <= signed_file.size() && blocks.size() < 2 * 1216; at += 1216) {
        if (!valid_block(std::string_view(signed_file).substr(at, 1216))) break;
        blocks += signed_file.substr(at, 1216);
    }
    // The new block signs only the sectors before the signature sector.
    const std::string block = signature_block(contents, key_file);
    return block.empty() ? std::string() : contents + sector_of(blocks + block);
}

Sha256Digest key_digest_of(const std::string& key_file) {
    const auto key = read_key(key_file);
    // Hashes the key material as a block holds it; returns a default Sha256Digest when the key
    // cannot be read.
    return key ? sha256(key_material(key.get())) : Sha256Digest{};
}

}  // namespace flash::test
