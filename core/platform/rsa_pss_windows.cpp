/*
 * Checks an RSA-PSS signature over a SHA-256 digest with Windows CNG. The modulus loses its
 * leading zero bytes, then goes with the exponent into a BCRYPT_RSAPUBLIC_BLOB. That blob is
 * imported as a key held by Key, and the digest is verified with PSS padding. Any failure along
 * the way yields false.
 */
#include "platform/rsa_pss.hpp"

#include "platform/cng_algorithm_windows.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <string>

namespace flash {

namespace {

// Owns one CNG key handle and destroys it on scope exit; out() hands BCryptImportKeyPair the slot
// to fill.
class Key {
public:
    Key() = default;
    ~Key() {
        if (handle_ != nullptr) BCryptDestroyKey(handle_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    BCRYPT_KEY_HANDLE* out() { return &handle_; }
    BCRYPT_KEY_HANDLE get() const { return handle_; }

private:
    BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// Drops leading zero bytes so cbModulus and BitLength describe the value itself: a 257-byte
// modulus starting with 0x00 becomes 256 bytes.
std::string_view without_leading_zeros(std::string_view number) {
    while (!number.empty() && number.front() == '\0') number.remove_prefix(1);
    return number;
}

// BCRYPT_RSAPUBLIC_BLOB: the header, then the exponent and the modulus,
// both big-endian.
std::string public_key_blob(std::string_view modulus, std::uint32_t exponent) {
    std::string exponent_bytes;
    // Big-endian exponent without leading zero bytes: 65537 (0x00010001) gives 01 00 01, so
    // cbPublicExp is 3.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char byte = static_cast<char>((exponent >> shift) & 0xFFu);
        if (!exponent_bytes.empty() || byte != '\0') exponent_bytes += byte;
    }
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    std::size_t bits = modulus.size() * 8;
    // Subtracts the top byte's leading zero bits. It needs a non-empty modulus whose first byte is
    // non-zero, as the caller ensures. A 256-byte modulus starting with 0x3F gives 2048 - 2 =
    // 2046.
    for (unsigned char top = static_cast<unsigned char>(modulus.front()); (top & 0x80u) == 0; top <<= 1) --bits;
    header.BitLength = static_cast<ULONG>(bits);
    header.cbPublicExp = static_cast<ULONG>(exponent_bytes.size());
    header.cbModulus = static_cast<ULONG>(modulus.size());
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob += exponent_bytes;
    blob += modulus;
    return blob;
}

// The BCrypt calls take non-const PUCHAR even for inputs, hence the const_cast.
PUCHAR bytes(std::string_view text) { return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())); }

}  // namespace

bool rsa_pss_sha256_verifies(std::string_view modulus, std::uint32_t exponent, std::string_view digest,
                             std::string_view signature) {
    modulus = without_leading_zeros(modulus);
    // An empty modulus would leave no byte for the bit count to read, and exponent 0 would leave
    // the exponent field empty.
    if (modulus.empty() || exponent == 0) return false;
    const CngAlgorithm algorithm(BCRYPT_RSA_ALGORITHM);
    if (algorithm.get() == nullptr) return false;
    std::string blob = public_key_blob(modulus, exponent);
    Key key;
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, key.out(), bytes(blob),
                                            static_cast<ULONG>(blob.size()), 0))) {
        return false;
    }
    // SHA-256 and a 32-byte salt, the same values the OpenSSL verifier sets.
    BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 32};
    return BCRYPT_SUCCESS(BCryptVerifySignature(key.get(), &padding, bytes(digest), static_cast<ULONG>(digest.size()),
                                                bytes(signature), static_cast<ULONG>(signature.size()),
                                                BCRYPT_PAD_PSS));
}

}  // namespace flash
