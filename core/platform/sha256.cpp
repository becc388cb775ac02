#include "platform/sha256.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace flash {

#if defined(__APPLE__)

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    // CC_LONG is 32 bits: feed larger inputs in pieces.
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t length = std::min(piece, data.size() - at);
        CC_SHA256_Update(&context, data.data() + at, static_cast<CC_LONG>(length));
    }
    CC_SHA256_Final(digest.data(), &context);
    return digest;
}

#else

Sha256Digest sha256(std::string_view data) {
    // The machine's openssl.cnf is not ours to read: it costs start-up time
    // and may change which providers serve the digest.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    Sha256Digest digest{};
    unsigned int length = 0;
    if (!initialised || EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 could not be computed (libcrypto refused)");
    }
    return digest;
}

#endif

}  // namespace flash
