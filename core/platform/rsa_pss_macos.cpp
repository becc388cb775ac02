/*
 * Verifies on macOS by encoding the modulus and exponent as a PKCS #1 public key in DER, importing
 * it with SecKeyCreateWithData and checking the signature over the given digest. Any failure to
 * build the key gives false.
 */
#include "platform/rsa_pss.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>

namespace flash {

namespace {

// A DER length field.
std::string der_length(std::size_t length) {
    // Lengths below 0x80 use the short form. Longer ones use 0x80 plus a count of big-endian
    // bytes: 200 gives 81 C8, and 300 gives 82 01 2C.
    if (length < 0x80) return std::string(1, static_cast<char>(length));
    std::string digits;
    for (std::size_t rest = length; rest > 0; rest >>= 8) digits.insert(digits.begin(), static_cast<char>(rest & 0xFF));
    return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

// Leading zero bytes are removed, keeping at least one. A zero is put back when the top bit is
// set, so the integer reads as positive: a modulus starting C3 is encoded as 00 C3.
std::string der_integer(std::string magnitude) {
    while (magnitude.size() > 1 && magnitude.front() == '\0') magnitude.erase(magnitude.begin());
    if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) magnitude.insert(magnitude.begin(), '\0');
    return "\x02" + der_length(magnitude.size()) + magnitude;
}

// PKCS #1 RSAPublicKey: SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
std::string rsa_public_key_der(std::string_view modulus, std::uint32_t exponent) {
    std::string e;
    // The exponent as four big-endian bytes, which der_integer then trims: 65537 becomes 00 01 00
    // 01, then 01 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) e += static_cast<char>((exponent >> shift) & 0xFF);
    const std::string body = der_integer(std::string(modulus)) + der_integer(e);
    return "\x30" + der_length(body.size()) + body;
}

// Releases a Core Foundation reference when it leaves scope, skipping a null one.
template <typename T>
struct Released {
    T ref;
    ~Released() {
        if (ref) CFRelease(ref);
    }
};

CFDataRef data_of(std::string_view bytes) {
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
}

}  // namespace

bool rsa_pss_sha256_verifies(std::string_view modulus, std::uint32_t exponent, std::string_view digest,
                             std::string_view signature) {
    const std::string der = rsa_public_key_der(modulus, exponent);
    const Released<CFDataRef> key_data{data_of(der)};
    const void* keys[] = {kSecAttrKeyType, kSecAttrKeyClass};
    const void* values[] = {kSecAttrKeyTypeRSA, kSecAttrKeyClassPublic};
    const Released<CFDictionaryRef> attributes{CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks)};
    const Released<SecKeyRef> key{SecKeyCreateWithData(key_data.ref, attributes.ref, nullptr)};
    if (!key.ref) return false;
    const Released<CFDataRef> signed_digest{data_of(digest)};
    const Released<CFDataRef> signature_data{data_of(signature)};
    // The digest is signed as it is: the algorithm that takes a digest, with a salt of the digest's length (32).
    return SecKeyVerifySignature(key.ref, kSecKeyAlgorithmRSASignatureDigestPSSSHA256, signed_digest.ref,
                                 signature_data.ref, nullptr);
}

}  // namespace flash
