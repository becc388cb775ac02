/*
 * Computes SHA-256 and MD5 digests through Windows CNG. Each call opens the named algorithm
 * provider, makes a hash object from it, feeds the input in pieces and finishes into a fixed-size
 * array. If any step is refused, it throws std::runtime_error.
 */
#include "platform/digest.hpp"

#include "platform/cng_algorithm_windows.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace flash {

namespace {

// Owns a CNG hash object made from an algorithm provider. A failed creation leaves the handle
// null, which digest_of tests through get().
class Hash {
public:
    explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
        if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0))) handle_ = nullptr;
    }
    ~Hash() {
        if (handle_ != nullptr) BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

// CNG takes 32-bit lengths: larger inputs go in pieces.
template <std::size_t N>
std::array<std::uint8_t, N> digest_of(std::string_view data, const wchar_t* algorithm_name, const char* name) {
    std::array<std::uint8_t, N> digest{};
    const CngAlgorithm algorithm(algorithm_name);
    const Hash hash(algorithm.get());
    // If either handle is missing, the loop is skipped and the throw below fires; the
    // short-circuiting || keeps BCryptFinishHash from ever running on a null hash.
    bool ok = algorithm.get() != nullptr && hash.get() != nullptr;
    // With 1 GiB pieces, a 2.5 GiB input goes in as 1 GiB, 1 GiB and 0.5 GiB, and each length fits
    // the ULONG cast.
    constexpr std::size_t piece = 1u << 30;
    // An empty input runs no iteration and still finishes, giving the digest of no bytes.
    for (std::size_t at = 0; ok && at < data.size(); at += piece) {
        const std::size_t length = std::min(piece, data.size() - at);
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at));
        ok = BCRYPT_SUCCESS(BCryptHashData(hash.get(), bytes, static_cast<ULONG>(length), 0));
    }
    if (!ok || !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(N), 0))) {
        throw std::runtime_error(std::string(name) + " could not be computed (CNG refused)");
    }
    return digest;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest_of<32>(data, BCRYPT_SHA256_ALGORITHM, "SHA-256"); }

Md5Digest md5(std::string_view data) { return digest_of<16>(data, BCRYPT_MD5_ALGORITHM, "MD5"); }

}  // namespace flash
