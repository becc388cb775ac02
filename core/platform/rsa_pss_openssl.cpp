/*
 * Checks an RSA-PSS signature over a SHA-256 digest with OpenSSL. public_key builds an EVP_PKEY
 * from a big-endian modulus and a 32-bit exponent through an OSSL_PARAM list, and
 * rsa_pss_sha256_verifies sets padding, digests and salt length before verifying. Each OpenSSL
 * object sits in a unique_ptr with its own free function, so every early return releases what was
 * built, and any failing step yields false.
 */
#include "platform/rsa_pss.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace flash {

namespace {

// Deleter that calls the library's free function for T, so each unique_ptr alias below releases
// its object when it leaves scope.
template <typename T, void (*Free)(T*)>
struct Freed {
    void operator()(T* p) const { Free(p); }
};
using Number = std::unique_ptr<BIGNUM, Freed<BIGNUM, BN_free>>;
using Builder = std::unique_ptr<OSSL_PARAM_BLD, Freed<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freed<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freed<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Key public_key(std::string_view modulus, std::uint32_t exponent) {
    // The modulus bytes are read as an unsigned big-endian number, and the exponent gets its own
    // BIGNUM; both are then pushed as RSA n and e.
    const Number n(BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr));
    const Number e(BN_new());
    const Builder builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || BN_set_word(e.get(), exponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return Key(made);
}

}  // namespace

bool rsa_pss_sha256_verifies(std::string_view modulus, std::uint32_t exponent, std::string_view digest,
                             std::string_view signature) {
    const Key key = public_key(modulus, exponent);
    if (!key) return false;
    const KeyContext verify(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // True only if every setup call and the verification return 1. The checks use PSS padding,
    // SHA-256 for both the signature and MGF1, and a salt of exactly 32 bytes. The digest is
    // passed as the hash itself, not the message.
    return verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(verify.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(verify.get(), 32) == 1 &&
           EVP_PKEY_verify(verify.get(), bytes(signature), signature.size(), bytes(digest), digest.size()) == 1;
}

}  // namespace flash
