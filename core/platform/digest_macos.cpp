#include "platform/digest.hpp"

#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

namespace flash {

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

}  // namespace flash
