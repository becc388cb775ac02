#include "platform/digest.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace flash {

#if defined(__APPLE__)

namespace {

// CC_LONG is 32 bits: larger inputs go in pieces.
template <typename Context, std::size_t N, typename Init, typename Update, typename Final>
std::array<std::uint8_t, N> digest_of(std::string_view data, Init init, Update update, Final final) {
    std::array<std::uint8_t, N> digest{};
    Context context;
    init(&context);
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t length = std::min(piece, data.size() - at);
        update(&context, data.data() + at, static_cast<CC_LONG>(length));
    }
    final(digest.data(), &context);
    return digest;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
    return digest_of<CC_SHA256_CTX, 32>(data, CC_SHA256_Init, CC_SHA256_Update, CC_SHA256_Final);
}

// Deprecated by Apple for security uses; here it is only the partition
// table's own check sum, which the table's format fixes.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
Md5Digest md5(std::string_view data) {
    return digest_of<CC_MD5_CTX, 16>(data, CC_MD5_Init, CC_MD5_Update, CC_MD5_Final);
}
#pragma clang diagnostic pop

#else

namespace {

// The machine's openssl.cnf is not ours to read: it costs start-up time and
// may change which providers serve the digest.
bool crypto_ready() {
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return initialised;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest_of(std::string_view data, const EVP_MD* type, const char* name) {
    std::array<std::uint8_t, N> digest{};
    unsigned int length = 0;
    if (!crypto_ready() || EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error(std::string(name) + " could not be computed (libcrypto refused)");
    }
    return digest;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest_of<32>(data, EVP_sha256(), "SHA-256"); }

Md5Digest md5(std::string_view data) { return digest_of<16>(data, EVP_md5(), "MD5"); }

#endif

std::string hex_digits(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

std::uint32_t crc32_of(std::string_view data, std::uint32_t start) {
    std::uint32_t crc = start ^ 0xFFFFFFFFU;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return crc ^ 0xFFFFFFFFU;
}

}  // namespace flash
