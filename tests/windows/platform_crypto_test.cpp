/*
 * Checks the platform's SHA-256 and MD5 against fixed expected hex strings, and checks its RSA-PSS
 * SHA-256 verifier against one modulus, exponent, digest and signature. The verifier must accept
 * that exact set and reject each variant in which one input is changed. bytes_of turns the hex
 * constants into the raw byte strings the verifier takes. The digests are compared as text through
 * hex_digits.
 */
#include "platform/digest.hpp"
#include "platform/rsa_pss.hpp"

#include <gtest/gtest.h>

#include <string>

// The platform's digests and the RSA-PSS check against known answers: the
// digests' from FIPS 180-4 and RFC 1321, the signatures made once with
// OpenSSL (a 3072-bit key, as secure boot v2 uses).
namespace {

// Reads two hex digits at a time with std::stoi in base 16, so "1da1" gives the bytes 0x1d and
// 0xa1. The loop needs i + 1 < size, so an odd trailing digit is dropped. A pair that starts with
// a non-hex character makes std::stoi throw.
std::string bytes_of(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The empty input checks the zero-length case. The million 'a' input checks data that spans many
// blocks. The expected strings are lowercase, so hex_digits must produce lowercase.
TEST(PlatformDigest, KnownAnswers) {
    struct Case {
        std::string data, sha256, md5;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        // The failure message streams the input's size rather than the input, since one input is a
        // million bytes long.
        EXPECT_EQ(flash::hex_digits(flash::sha256(c.data)), c.sha256) << c.data.size() << " bytes";
        EXPECT_EQ(flash::hex_digits(flash::md5(c.data)), c.md5) << c.data.size() << " bytes";
    }
}

// Big-endian hex of the public modulus: 8 lines of 96 digits make 768 digits, which is 384 bytes
// or 3072 bits.
constexpr const char* MODULUS =
    "bfb6278dae524a73ad2549acdd120d9675fa9c7705d3047f3ca04b523414f58f52f33164c342a377869bdf42392ef2c4"
    "a3785f43059b077f8ca85d762e8501cac5771a24041e59728ecf7d433f6fba497acfa8480e00ddb6cb03066d288668e4"
    "807de6adb60d286e85a4c14eaceb432f5f340771facfc6e7fe41bfef2ffe90e2afdadf739601a7ad2b6b828bbb3fd153"
    "5bcf751523b42a28933076f1b9284f6dfbf66dc7f64f836529e064f576ba5b23e9a30520f0024093a1678c5adfe4e6a9"
    "b94ec590eee50d2d85fcf88f5458dad1504dafd66a425bad69d442ba8a8bb705b499d745b18d07f6fe388a381cd14735"
    "064dc1ba19d3056b002f6db98897bcd6d6377dd471d0cbefddeedb41f68745832b91441b55cf54606fda69a7dfbe0dbb"
    "8e9f7b1397dce57924e57ed309916b5d5e978bfca12fa0e86ac6a441fef51e68bf1fd193e50fe8b3f38411529267869d"
    "81f654d6b1f3cf7a0d2b4aa3a1a38a73c46a31c1c8733214d71902de185153d1db9ecab69d31900c40d97b9867d9a3ed";

// Also 768 digits, so it is 384 bytes, the same length as the modulus, as an RSA signature under
// this key must be.
constexpr const char* SIGNATURE_SALT_32 =
    "7988a6cfb04980647aba18daa2c49ac418058c11375abb5e123ce91cf9042107e54b365243179cfcbd015c83cc541e28"
    "e53a49be9a6935bea2ac4579250e4e930580662de0217ca6657a1fc7242b3f2a6c1c91a79e945755e52b33f4d7f731a5"
    "65333b4114607d0226411b7d36e1102753b82f9f7323dafde4cc7ecc6882694709d05a2e2759e706843129f926186979"
    "e6d8ca2b03f96efb345308ca59ae848f921951bc03b022fb3a398a1a6c078b3ec46bdd0cc33230a1a2c369491ec4f5d9"
    "763f4fa756e31f4dc37bc6b611045e9643ff6aa8c06625a31d740da233f42994b07c0aea2a1da5b1fbfea763a703c67d"
    "a55a39695cb955cf70b09d71a7c049be3d9d0a617263c61558f5dbd11dfc65f7a509c96c773c72be4fb698bd323e2dc8"
    "6a0dc960c1baabcd6613d12521dd3bca7ff161ee6f52d3f7f4bc3ea11f33782073f50e96042800c409e087802aaab17a"
    "a82f8836e4ef018740b8272d1719912d346391d3ad274faedf0c715ebd29282a703929fa12ceacf0e9030a10fa6ee01b";

// A second full-length signature that the test expects to be rejected under the same modulus,
// exponent and digest. So acceptance depends on more than the signature having a valid length.
constexpr const char* SIGNATURE_SALT_20 =
    "0af97c31372e14074b9db6b64e8c36e2d7a9a684e6e515ffafe88182c6fcf657c72eb8ab897b5fbf9fc6d424ea2e21d3"
    "8f2b83a45303521298aa310f254113777eb3739fce372327cbae038b8121ab6eeeee01d26c9840633e5d3c91b1c39126"
    "0785a0e55cb40fb595b0165ca5570830877129b15991e0303f2e2eb64b944ebabd7264a07b16bcbc61322f0fd745f246"
    "18dc57cde2bf382e6a5fdb55fb3492d7e949ed4db6c65324a4c237f25e137cf631c6621e282264a3b2226242be6446bb"
    "b2f12d1fcf9176e568b6d1966ccf66c407580707ef8aa4bcc7e5c86e3c85a0fe11db266e74de85b652ed425c8145f40e"
    "d2ad7ff649836281b914f9f79d4d1b8af3cedfcc2df50ea35d5e9c261461dc972520d74c6360b9d665598409dc4c5616"
    "7665ae5688a6c57abcda8f141bd2b6d24208f0074c01ab068ef0fbf57d53ba53784c39f94029e37b094ac819a6b2a85f"
    "d08f100110d676111616d48448e1f3ca2a623959e5f772d2666c3b28e6b8d4f16481328d5ca99fa268629b42a3aeee6e";

// SHA-256 of "Dorvane X image digest".
constexpr const char* DIGEST = "1da1fc3dde815b6ed5a5abf88e5ed0ab465c7946d6528767fd2b40bd43933804";

// The first two calls are the accepting cases. Every later call changes exactly one input from the
// accepted set and must return false.
TEST(PlatformRsaPss, VerifiesOnlyTheSignatureOfThatDigestWithA32ByteSalt) {
    const std::string modulus = bytes_of(MODULUS);
    const std::string digest = bytes_of(DIGEST);
    const std::string signature = bytes_of(SIGNATURE_SALT_32);
    // 65537 is the public exponent the accepting cases use. Changing only the exponent, to 3, must
    // fail.
    EXPECT_TRUE(flash::rsa_pss_sha256_verifies(modulus, 65537, digest, signature));
    // A leading zero byte in the modulus is the same number.
    EXPECT_TRUE(flash::rsa_pss_sha256_verifies(std::string(1, '\0') + modulus, 65537, digest, signature));

    // Each copy flips a single bit: bit 0 of the digest's last byte, bit 6 of signature byte 100,
    // and bit 4 of modulus byte 200.
    std::string other_digest = digest;
    other_digest[31] = static_cast<char>(other_digest[31] ^ 1);
    std::string other_signature = signature;
    other_signature[100] = static_cast<char>(other_signature[100] ^ 0x40);
    std::string other_modulus = modulus;
    other_modulus[200] = static_cast<char>(other_modulus[200] ^ 0x10);
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(modulus, 65537, other_digest, signature));
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(modulus, 65537, digest, other_signature));
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(other_modulus, 65537, digest, signature));
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(modulus, 3, digest, signature));
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(modulus, 65537, digest, bytes_of(SIGNATURE_SALT_20)));
    // Dropping the first byte leaves 383 bytes, one short of the modulus length, so the signature
    // must not be accepted.
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies(modulus, 65537, digest, signature.substr(1)));
    // An empty modulus must give false rather than an accepting result.
    EXPECT_FALSE(flash::rsa_pss_sha256_verifies("", 65537, digest, signature));
}

}  // namespace
