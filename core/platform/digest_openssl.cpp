#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace flash {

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

}  // namespace flash
