// Secured controllers, as esptool reports them: the security state read
// before anything is erased or written, the refusals it leads to, and a
// signed image written the way a secure boot controller takes it.
#include "device/secure_boot_signature.hpp"
#include "device/security_state.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "platform/digest.hpp"
#include "record/record_row.hpp"
#include "run_fixture.hpp"
#include "signed_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace flash::test {
namespace {

using Lines = std::vector<std::string>;

// Encodes value in little-endian order, lowest byte first: 0x12345678 becomes 0x78 0x56 0x34 0x12.
// CRCs and eFuse words are written below in this order.
std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// The ESP32's eFuse words as dump-mem writes them, from 0x3FF5A000 to the
// end of BLOCK2 (which holds the trusted key's digest).
std::string efuse_words(std::uint32_t word0, std::uint32_t word6, const Sha256Digest& block2 = {}) {
    // Word 0 takes offset 0. Twenty zero bytes fill words 1 to 5, so word 6 lands at 0x18. Zeros
    // then run to 0x58, and the 32-byte digest follows. 4 + 20 + 4 + 0x3C + 32 = 0x78 bytes, the
    // length the dump-mem line in the tests reads.
    std::string words = le32(word0) + std::string(20, '\0') + le32(word6) + std::string(0x58 - 0x1C, '\0');
    return words + std::string(reinterpret_cast<const char*>(block2.data()), block2.size());
}

// In most cases the controller trusts KEY's digest. OTHER_KEY signs the images it is expected to
// refuse.
const std::string KEY = std::string(TEST_FIXTURES) + "/secure-boot-key.pem";
const std::string OTHER_KEY = std::string(TEST_FIXTURES) + "/other-key.pem";

// The ESP32-S3 security text the fake esptool returns for get-security-info. One test swaps its
// Flags line to build a revoked-key variant.
const std::string SECURITY_INFO_S3 =
    "Security Information:\n=====================\nFlags: 0x00000001 (0b1)\nKey Purposes: (9, 0, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - SECURE_BOOT_DIGEST0\n  BLOCK_KEY1 - USER/EMPTY\nChip ID: 9\nAPI Version: 0\n"
    "Secure Boot: Enabled\nFlash Encryption: Disabled\nSPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n";

TEST(SecurityState, IsReadAsEsptoolReportsIt) {
    // Splits on '\n' only; text after the last newline is dropped, so every sample fed to it ends
    // with a newline.
    const auto lines = [](const std::string& text) {
        Lines split;
        std::string line;
        for (const char c : text) {
            if (c == '\n') {
                split.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return split;
    };
    const auto s3 = security_from_security_info(lines(SECURITY_INFO_S3));
    ASSERT_TRUE(s3.has_value());
    EXPECT_TRUE(s3->secure_boot);
    EXPECT_FALSE(s3->flash_encryption);
    // A text with only Flags and the crypt count is still read. These flags and a count of 0x7 are
    // expected to mean flash encryption on, Secure Download Mode, and keys 0 and 2 revoked.
    const auto encrypted = security_from_security_info(
        lines("Flags: 0x0000002c (0b101100)\nSPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x7\n"));
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_TRUE(encrypted->flash_encryption);
    EXPECT_TRUE(encrypted->secure_download_mode);
    EXPECT_EQ(encrypted->revoked_keys, (std::vector<int>{0, 2}));
    // esptool's error text yields no state at all, not an all-off state.
    EXPECT_EQ(security_from_security_info(lines("A fatal error occurred: Failed to get security info\n")), std::nullopt);

    // ESP32: FLASH_CRYPT_CNT bits 20-26, ABS_DONE_0/1 bits 4/5 (v2 from revision 3), bit 7 release mode.
    EXPECT_EQ(security_words(security_from_esp32_efuses(0b1 << 20, 0, 3)), "flash encryption (development mode)");
    // 0b111 sets three bits of FLASH_CRYPT_CNT, an odd count, so encryption is on. Bit 7 of word 6
    // turns the wording to release mode.
    EXPECT_EQ(security_words(security_from_esp32_efuses(0b111 << 20, 1 << 7, 3)), "flash encryption (release mode)");
    EXPECT_EQ(security_words(security_from_esp32_efuses(0b11 << 20, 0, 3)), "");  // an even count: off again
    EXPECT_EQ(security_words(security_from_esp32_efuses(0, 1 << 5, 3)), "secure boot");
    EXPECT_EQ(security_words(security_from_esp32_efuses(0, 1 << 5, 1)), "");  // ABS_DONE_1 means nothing before v3
}

TEST(SecureBootSignature, TheBlockIsCheckedForItsCrcImageDigestAndSignature) {
    const std::string good = signed_image(esp_image(), KEY);
    ASSERT_FALSE(good.empty());
    // Asks for one block and takes the first verdict; the ESP32 tries only that one.
    const auto first = [](const std::string& image) { return check_secure_boot_signatures(image, 1).front(); };
    EXPECT_EQ(first(esp_image()).verdict, SignatureCheck::Verdict::absent);
    const SignatureCheck checked = first(good);
    EXPECT_EQ(checked.verdict, SignatureCheck::Verdict::rsa);
    EXPECT_EQ(checked.key_digest, key_digest_of(KEY));
    EXPECT_NE(checked.key_digest, key_digest_of(OTHER_KEY));
    // signed_image appends one 4096-byte signature sector, so the block starts 4096 bytes before
    // the end.
    const std::size_t sector = good.size() - 4096;
    struct Case {
        const char* what;
        std::size_t at;  // the byte changed
        bool fix_crc;    // the CRC made right again
        std::string why;
        char flip = 1;   // the bits changed
    };
    // The block's CRC covers its first 1196 bytes and is stored right after them. Every case but
    // the CRC one rewrites the CRC, so the check behind it is the one that fails. The scheme case
    // flips the bit worth 4 in the byte at offset 1.
    const Case cases[] = {
        {"the CRC", sector + 1196, false, "its signature block's CRC is wrong"},
        {"the scheme: 6", sector + 1, true, "its signature block names an unknown scheme", 4},
        {"a byte of the image after signing", 40, false, "the digest in its signature block is not the image's"},
        {"a byte of the signature", sector + 900, true, "its signature does not verify with the key in its block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string altered = good;
        altered[c.at] = static_cast<char>(altered[c.at] ^ c.flip);
        if (c.fix_crc) {
            // Recomputes the CRC over the altered 1196 bytes and stores it little-endian at offset
            // 1196, as the signer would.
            const auto crc = static_cast<std::uint32_t>(crc32_of(std::string_view(altered).substr(sector, 1196)));
            altered.replace(sector + 1196, 4, le32(crc));
        }
        const SignatureCheck check = first(altered);
        EXPECT_EQ(check.verdict, SignatureCheck::Verdict::damaged);
        EXPECT_EQ(check.why, c.why);
    }
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926UL);  // the check value of zlib's CRC-32
}

// An image whose own bytes (with its appended SHA-256) end `end` bytes in.
std::string image_ending_at(std::size_t end) {
    ImageRecipe recipe;
    recipe.digest = true;
    // 24 header bytes, 8 of segment header, the data, the checksum padded to 16, the digest.
    recipe.segments = {{0x400D0020, std::string(end - 32 - 16 - 32, '\x11')}};
    return build_image(recipe);
}

// The sector sits where the bootloader reads it, after the image's own bytes
// rounded up to 4 KiB, whatever follows; the ESP32 tries its first block
// only, the newer chips each of three in turn.
TEST(SecureBootSignature, TheBootloaderFindsTheSectorAfterTheImageAndTriesItsBlocks) {
    const std::string plain = esp_image();
    const std::string by_a = signed_image(plain, KEY);
    // Signing by_a again puts a second sector after by_a's two, which is why the size below is
    // three sectors.
    const std::string resigned = signed_image(by_a, OTHER_KEY);  // without --append-signatures
    const std::string appended = signature_appended(signed_image(plain, OTHER_KEY), KEY);
    ASSERT_FALSE(by_a.empty() || resigned.empty() || appended.empty());
    ASSERT_EQ(resigned.size(), 3 * 4096u);
    ASSERT_EQ(appended.size(), 2 * 4096u);
    // Checks that the helper's arithmetic holds before the cases rely on it.
    ASSERT_EQ(image_ending_at(4096).size(), 4096u);
    // An empty value means no tried block is signed by a trusted key.
    const std::optional<std::size_t> none;
    struct Case {
        const char* what;
        std::string image;
        unsigned blocks;
        std::string trusted_key;
        std::optional<std::size_t> started_by;
    };
    const Case cases[] = {
        {"signed once", by_a, 1, KEY, 0},
        {"signed by another key", signed_image(plain, OTHER_KEY), 3, KEY, none},
        {"signed again without appending: the first sector counts", resigned, 3, KEY, 0},
        {"signed again without appending, the second key trusted", resigned, 3, OTHER_KEY, none},
        {"4 KiB of padding after the sector", by_a + std::string(4096, '\xFF'), 1, KEY, 0},
        {"a block appended, tried by a chip of three blocks", appended, 3, KEY, 1},
        {"a block appended, on a chip that tries one", appended, 1, KEY, none},
        {"the first of two blocks", appended, 1, OTHER_KEY, 0},
        {"its digest counted: the sector after 0x1000", signed_image(image_ending_at(4112), KEY), 1, KEY, 0},
        {"ending on a sector's boundary", signed_image(image_ending_at(4096), KEY), 1, KEY, 0},
        {"cut inside the block", by_a.substr(0, 4096 + 1000), 3, KEY, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.image.empty());
        // One verdict comes back per block tried, even when the image carries no signature.
        const auto blocks = check_secure_boot_signatures(c.image, c.blocks);
        ASSERT_EQ(blocks.size(), c.blocks);
        // block_started_by returns the index of the first tried block whose key digest is in the
        // trusted list.
        EXPECT_EQ(block_started_by(blocks, {key_digest_of(c.trusted_key)}), c.started_by);
    }
    EXPECT_EQ(signed_image(image_ending_at(4112), KEY).size(), 3 * 4096u);
    EXPECT_EQ(signature_blocks_tried(0), 1u);  // ESP32
    EXPECT_EQ(signature_blocks_tried(9), 3u);  // ESP32-S3
    EXPECT_EQ(signature_blocks_tried(5), 3u);  // ESP32-C3
}

class SecuredController : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        ports = {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
        write_file(tool / "firmware.bin", esp_image());
        write_file(root / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
        ::setenv("FAKE_ESPTOOL_FLASH", (root / "flash.bin").string().c_str(), 1);
        ::setenv("FAKE_ESPTOOL_MEMORY", (root / "efuses.bin").string().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("FAKE_ESPTOOL_FLASH");
        ::unsetenv("FAKE_ESPTOOL_MEMORY");
        RunFixture::TearDown();
    }
    // The run's transcript with the private files' names made stable.
    Lines run_stably() {
        Lines lines = run();
        for (auto& line : lines) {
            // Temporary files get six random characters, so /tmp/x/dorvane-efuses-a1B2c3 becomes
            // {efuses}, and expected lines can name them. Paths with spaces would not match [^ ]*.
            line = std::regex_replace(line, std::regex("/[^ ]*/dorvane-(efuses|key-blocks|layout|otadata)-[A-Za-z0-9]{6}"), "{$1}");
        }
        return lines;
    }
    // Any erase_region or write_flash in the fake's log counts as writing, so a refusal must stop
    // before both.
    bool wrote_anything() const {
        const std::string calls = fake.invocations();
        return calls.find("erase_region") != std::string::npos || calls.find("write_flash") != std::string::npos;
    }
};

// An ESP32 (Dorvane X) read by its eFuse words, as the layout check asks:
// every security state against a plain and a signed image: nothing
// written, or both slots; and the words. The read itself shows nothing.
TEST_F(SecuredController, TheSecurityStateDecidesWhatIsWritten) {
    // With boot_check set, the run reads the ESP32's eFuse words before erasing anything.
    write_file(tool / "version.json", R"({"boot_check": true})");
    const std::string esp32 = probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB");
    struct Case {
        const char* what;
        std::uint32_t word0, word6;
        std::string image;
        std::string stop;  // the fatal message; empty: flashed
    };
    const std::string plain = esp_image();
    const std::string trusted = signed_image(esp_image(), KEY);
    const std::string other = signed_image(esp_image(), OTHER_KEY);
    ASSERT_FALSE(trusted.empty() || other.empty());
    const std::string encrypted =
        "This controller has flash encryption on: this tool writes plain images only, which it cannot start. "
        "Nothing was written.";
    const Case cases[] = {
        {"nothing on", 0, 0, plain, ""},
        {"flash encryption (development mode)", 1 << 20, 0, plain, encrypted},
        {"flash encryption, a signed image", 1 << 20, 0, trusted, encrypted},
        {"secure boot v2, an unsigned image", 0, 1 << 5, plain,
         "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was written."},
        {"secure boot v2, an image signed by another key", 0, 1 << 5, other,
         "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was written."},
        {"secure boot v2, an image signed by the trusted key", 0, 1 << 5, trusted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty fake log and transcript, so invocations and lines belong
        // to that case alone.
        fake.reset();
        transcript->clear();
        fake.rule("flash-id * * * 0", esp32);
        // BLOCK2 holds KEY's digest in every case, so of the three images only the KEY-signed one
        // is trusted.
        write_file(root / "efuses.bin", efuse_words(c.word0, c.word6, key_digest_of(KEY)));
        write_file(tool / "firmware.bin", c.image);
        const Lines lines = run_stably();
        const std::string read = "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}";
        EXPECT_NE(std::find(lines.begin(), lines.end(), read), lines.end());
        if (!c.stop.empty()) {
            // A refusal ends with an empty output line, the read, the error text and the fatal
            // end. The read is the last command, so nothing followed it.
            EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
                      (Lines{"out| ", read, "err| \n❌ " + c.stop + "\n", "end| fatal 1: " + c.stop}));
            EXPECT_FALSE(wrote_anything()) << fake.invocations();
            const auto recorded = row_of_run(outcome, RecordPlace{"console", "1.0.0", "", {}});
            ASSERT_TRUE(recorded.has_value());
            EXPECT_EQ(recorded->outcome, "refused");
            // Every encryption case sets FLASH_CRYPT_CNT to 1 without bit 7, so only development
            // mode is expected.
            EXPECT_EQ(recorded->flash_encryption, c.word0 != 0 ? "on (development mode)" : "off");
            EXPECT_EQ(recorded->secure_boot, c.word6 != 0 ? "on" : "off");
            continue;
        }
        EXPECT_EQ(lines.back(), "end| ok");
        const std::string calls = fake.invocations();
        EXPECT_NE(calls.find("write_flash -z 0x10000"), std::string::npos);
        EXPECT_NE(calls.find("write_flash -z 0x150000"), std::string::npos);
        // A secure boot controller's esptool erases nothing: otadata is written blank.
        const bool secure = c.word6 != 0;
        // A secure boot controller is expected to get no erase_region at all and a blank otadata
        // write at 0xE000 instead; any other gets the erase and no such write.
        EXPECT_EQ(calls.find("erase_region") == std::string::npos, secure) << calls;
        EXPECT_EQ(calls.find("write_flash -z 0xE000") != std::string::npos, secure) << calls;
        if (secure) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "out| 🧹 Writing otadata blank @ 0xE000 size 0x2000 (baud 921600) ..."),
                      lines.end());
        }
    }
}

// Chips that know GET_SECURITY_INFO are asked for it, and, with secure boot
// on and a signed image, for the key blocks its purposes name; one in
// Secure Download Mode (where flash-id fails) is found and refused, whatever
// the configuration.
TEST_F(SecuredController, NewerChipsAreAskedAndSecureDownloadModeIsSaid) {
    ImageRecipe s3;
    s3.chip_id = 9;
    s3.segments = {{0x42000020, std::string(16, '\x11')}};
    // chip_id 9 marks the image as an ESP32-S3 one, like the chip the fake reports.
    const std::string plain = build_image(s3);
    // BLOCK_KEY0 holds the trusted key's digest (purpose 9, SECURE_BOOT_DIGEST0).
    const Sha256Digest digest = key_digest_of(KEY);
    // Here efuses.bin holds only the 32-byte digest, which the key-block read returns as
    // BLOCK_KEY0.
    write_file(root / "efuses.bin", std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    fake.rule("flash-id * * * 0", probe_answer("ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)", "8MB"));
    // Only the Flags line changes. With it, the same KEY-signed image that is accepted elsewhere
    // is expected to be refused as revoked.
    const std::string revoked = std::regex_replace(SECURITY_INFO_S3, std::regex("0x00000001 \\(0b1\\)"), "0x00000009 (0b1001)");
    struct Case {
        const char* what;
        std::string info, image;
        std::string stop;  // empty: flashed
    };
    const Case cases[] = {
        {"an unsigned image", SECURITY_INFO_S3, plain,
         "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was written."},
        {"signed by the key in BLOCK_KEY0", SECURITY_INFO_S3, signed_image(plain, KEY), ""},
        {"signed by another key", SECURITY_INFO_S3, signed_image(plain, OTHER_KEY),
         "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was written."},
        {"signed by a revoked key", revoked, signed_image(plain, KEY),
         "This controller has secure boot on, and the image is signed by a key it has revoked. Nothing was written."},
    };
    // security_check makes the run ask get-security-info before it erases anything.
    write_file(tool / "version.json", R"({"security_check": true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        transcript->clear();
        fake.rule("flash-id * * * 0", probe_answer("ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)", "8MB"));
        fake.rule("get-security-info * * * 0", c.info);
        write_file(tool / "firmware.bin", c.image);
        const Lines lines = run_stably();
        if (c.stop.empty()) {
            EXPECT_EQ(lines.back(), "end| ok");
            // The key blocks are read at 0x6000709C, 0xC0 bytes, only once secure boot is on and
            // the image is signed.
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x6000709C 0xC0 {key-blocks}"),
                      lines.end());
            EXPECT_NE(fake.invocations().find("write_flash -z 0x150000"), std::string::npos);
            continue;
        }
        EXPECT_EQ(lines.back(), "end| fatal 1: " + c.stop);
        EXPECT_FALSE(wrote_anything()) << fake.invocations();
    }

    fake.reset();
    transcript->clear();
    // An empty configuration, without security_check, shows that Secure Download Mode is refused
    // even when no security read was asked for.
    write_file(tool / "version.json", "{}");
    fake.rule("flash-id * * * 2",
              "esptool v5.3.1\nConnected to ESP32-S3 on /dev/ttyUSB0:\nChip type:          ESP32-S3 in Secure Download "
              "Mode\n\n\\2\\e[1;31m\\nA fatal error occurred: The 'flash-id' command is not available in Secure Download "
              "Mode.\\e[0m\\n");
    const Lines lines = run_stably();
    const std::string sdm =
        "This controller is in Secure Download Mode: its layout and security state cannot be read. Nothing was written.";
    EXPECT_EQ(lines.back(), "end| fatal 1: " + sdm);
    // The reason is checked apart from the message, because front ends go by the reason.
    EXPECT_EQ(outcome.reason, StopReason::device_secure_download_mode);
    EXPECT_FALSE(wrote_anything());
}

// The signature the bootloader reads decides, by the keys the controller
// trusts: the first sector after the image on every chip, its first block
// on the ESP32, each of its blocks in turn on the ESP32-S3.
TEST_F(SecuredController, TheSignatureTheBootloaderReadsDecides) {
    write_file(tool / "version.json", R"({"security_check": true})");
    ImageRecipe s3;
    s3.chip_id = 9;
    s3.segments = {{0x42000020, std::string(16, '\x11')}};
    const std::string esp32_plain = esp_image();
    const std::string s3_plain = build_image(s3);
    // Signed by KEY, then by OTHER_KEY as espsecure signs again without --append-signatures.
    const auto resigned = [](const std::string& image) { return signed_image(signed_image(image, KEY), OTHER_KEY); };
    // OTHER_KEY's block, then KEY's, appended with --append-signatures.
    const auto appended = [](const std::string& image) {
        return signature_appended(signed_image(image, OTHER_KEY), KEY);
    };
    struct Case {
        const char* what;
        bool s3;
        std::string image;
        std::string trusted_key;
        bool flashed;
    };
    // The ESP32 tries only the first block of the first sector after the image. So a re-signed
    // image counts as KEY's, and an appended one counts as OTHER_KEY's. The ESP32-S3 tries each
    // block and so finds KEY's second block.
    const Case cases[] = {
        {"ESP32 trusting the second signer of a re-signed image", false, resigned(esp32_plain), OTHER_KEY, false},
        {"ESP32 trusting its first signer", false, resigned(esp32_plain), KEY, true},
        {"ESP32, a signed image with 4 KiB of padding after it", false,
         signed_image(esp32_plain, KEY) + std::string(4096, '\xFF'), KEY, true},
        {"ESP32 trusting the key of the second block", false, appended(esp32_plain), KEY, false},
        {"ESP32-S3 trusting the key of the second block", true, appended(s3_plain), KEY, true},
        {"ESP32-S3 trusting the second signer of a re-signed image", true, resigned(s3_plain), OTHER_KEY, false},
    };
    const std::string untrusted =
        "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was written.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.image.empty());
        fake.reset();
        transcript->clear();
        const Sha256Digest trusted = key_digest_of(c.trusted_key);
        // The S3 reads its trusted digest as BLOCK_KEY0 from efuses.bin. The ESP32 reads it from
        // BLOCK2 of the eFuse words, with ABS_DONE_1 set on a revision 3 chip.
        if (c.s3) {
            fake.rule("flash-id * * * 0", probe_answer("ESP32-S3", "ESP32-S3 (QFN56) (revision v0.2)", "8MB"));
            fake.rule("get-security-info * * * 0", SECURITY_INFO_S3);
            write_file(root / "efuses.bin", std::string(reinterpret_cast<const char*>(trusted.data()), trusted.size()));
        } else {
            fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB"));
            write_file(root / "efuses.bin", efuse_words(0, 1 << 5, trusted));
        }
        write_file(tool / "firmware.bin", c.image);
        const Lines lines = run_stably();
        if (c.flashed) {
            EXPECT_EQ(lines.back(), "end| ok");
            EXPECT_NE(fake.invocations().find("write_flash -z 0x150000"), std::string::npos);
        } else {
            EXPECT_EQ(lines.back(), "end| fatal 1: " + untrusted);
            EXPECT_EQ(outcome.reason, StopReason::device_secure_boot_untrusted);
            EXPECT_FALSE(wrote_anything()) << fake.invocations();
        }
    }
}

// Without "security_check" the console keeps its plan and its commands until
// esptool refuses the erase for the controller's security features (at the
// first rate: no other rate mends that). The state is read then, in one
// quiet session: a controller whose secure boot trusts the image's key takes
// the secure plan; any other is refused, saying what to do.
TEST_F(SecuredController, EsptoolsRefusalHasTheStateReadAndATrustedImageWritten) {
    const std::string trusted = signed_image(esp_image(), KEY);
    ASSERT_FALSE(trusted.empty());
    fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB"));
    // The fake answers every erase_region with its "secured" behaviour, standing for esptool's
    // refusal on a secured chip.
    fake.rule("erase_region * * * secured");
    write_file(root / "efuses.bin", efuse_words(0, 1 << 5, key_digest_of(KEY)));
    write_file(tool / "firmware.bin", trusted);
    // Builds the transcript line of a command run on the port at the given baud.
    const auto run_at = [](const std::string& baud, const std::string& command) {
        return "run| --port /dev/ttyUSB0 --baud " + baud + " " + command;
    };
    // The refused erase at 921600 is followed by one read at 115200. Then otadata is written blank
    // instead of erased, and both slots are written and verified as usual.
    EXPECT_EQ(run_stably(),
              expand(concat({banner(),
                             {"out| 🔎 Detected ports:", "out|   - /dev/ttyUSB0  (CP2102 USB to UART Bridge Controller)",
                              "out| \n🧪 Probing /dev/ttyUSB0 ...",
                              "run| --chip auto --port /dev/ttyUSB0 --baud 115200 flash-id",
                              "out| ✅ Found ESP device on /dev/ttyUSB0\n", "out| 📦 Target: Dorvane X  Version: ",
                              "out| 📄 Firmware: {fw}",
                              "out| 🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False",
                              "out| ", "out| 🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...",
                              run_at("921600", "erase_region 0xE000 0x2000"),
                              "out| 🔒 esptool does not erase a controller with secure boot or flash encryption on: "
                              "reading its security state ...",
                              run_at("115200", "dump-mem 0x3FF5A000 0x78 {efuses}"),
                              "out| 🧹 Writing otadata blank @ 0xE000 size 0x2000 (baud 921600) ...",
                              run_at("921600", "write_flash -z 0xE000 {otadata}"),
                              "out| ⚡ Flashing @ 0x10000 (baud 921600) ...", run_at("921600", "write_flash -z 0x10000 {fw}"),
                              "out| ⚡ Flashing @ 0x150000 (baud 921600) ...",
                              run_at("921600", "write_flash -z 0x150000 {fw}"),
                              "out| 🔍 Verifying app0 @ 0x10000 (baud 115200) ...",
                              run_at("115200", "verify_flash 0x10000 {fw}"),
                              "out| 🔍 Verifying app1 @ 0x150000 (baud 115200) ...",
                              run_at("115200", "verify_flash 0x150000 {fw}"),
                              "out| \n✅ Flash successful (both slots written + verified).",
                              "out| 🔌 Unplug USB, wait 5–10s, plug back in.\n", "end| ok"}})));
    // The state read after the refusal is kept in the outcome's facts, where a record can take it
    // from.
    ASSERT_TRUE(outcome.facts.security.has_value());
    EXPECT_TRUE(outcome.facts.security->secure_boot);
}

TEST_F(SecuredController, EsptoolsRefusalOfAnImageTheControllerWouldNotStartSaysWhatToDo) {
    const std::string plain = esp_image();
    const std::string trusted = signed_image(plain, KEY);
    const std::string other = signed_image(plain, OTHER_KEY);
    ASSERT_FALSE(trusted.empty() || other.empty());
    const std::string ask = "Ask for the image signed with this product's key";
    struct Case {
        const char* what;
        std::uint32_t word0, word6;
        std::string image;
        bool full_erase;
        StopReason reason;
        std::string stop;
        std::string advice;  // in the explanation under it
    };
    // In the "nothing on" case the read shows no feature although esptool refused, so the stop is
    // the general device_secured. A full erase with a trusted image is refused because secure boot
    // forbids erasing.
    const Case cases[] = {
        {"secure boot, an unsigned image", 0, 1 << 5, plain, false, StopReason::device_secure_boot_unsigned,
         "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was written.",
         ask},
        {"secure boot, an image signed by another key", 0, 1 << 5, other, false,
         StopReason::device_secure_boot_untrusted,
         "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was written.",
         ask},
        {"flash encryption", 1 << 20, 0, trusted, false, StopReason::device_flash_encrypted,
         "This controller has flash encryption on: this tool writes plain images only, which it cannot start. "
         "Nothing was written.",
         "esptool --encrypt"},
        {"nothing on, as far as the read tells", 0, 0, trusted, false, StopReason::device_secured,
         "esptool refused to erase this controller: secure boot or flash encryption is on. Nothing was written.",
         "secured production process"},
        {"a full erase, an unsigned image", 0, 1 << 5, plain, true, StopReason::device_secure_boot_unsigned,
         "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was written.",
         ask},
        {"a full erase, a trusted image", 0, 1 << 5, trusted, true, StopReason::device_secured,
         "esptool does not erase a controller with secure boot on, and this run asks for a full erase "
         "(erase_full=True). Nothing was written.",
         "ask for the package without one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        transcript->clear();
        // "erase": true asks for a full erase, which shows up as erase_region 0x9000 0x3F7000
        // rather than the otadata erase.
        write_file(tool / "version.json", c.full_erase ? R"({"erase": true})" : "{}");
        fake.rule("flash-id * * * 0", probe_answer("ESP32", "ESP32-D0WD-V3 (revision v3.0)", "4MB"));
        fake.rule("erase_region * * * secured");
        write_file(root / "efuses.bin", efuse_words(c.word0, c.word6, key_digest_of(KEY)));
        write_file(tool / "firmware.bin", c.image);
        const Lines lines = run_stably();
        const std::string erase = c.full_erase ? "erase_region 0x9000 0x3F7000" : "erase_region 0xE000 0x2000";
        // The last five lines are the refused erase, the notice, the single read, the error and
        // the fatal end, so nothing runs after the read.
        EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
                  (Lines{"run| --port /dev/ttyUSB0 --baud 921600 " + erase,
                         "out| 🔒 esptool does not erase a controller with secure boot or flash encryption on: "
                         "reading its security state ...",
                         "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}",
                         "err| \n❌ " + c.stop + "\n", "end| fatal 1: " + c.stop}));
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_NE(outcome.explanation.summary.find(c.advice), std::string::npos) << outcome.explanation.summary;
        EXPECT_EQ(fake.invocations().find("write_flash"), std::string::npos) << fake.invocations();
        // The otadata erase appears in the log only when no full erase was asked.
        EXPECT_EQ(fake.invocations().find("erase_region 0xE000 0x2000\n") != std::string::npos, !c.full_erase);
    }
}

// A run that read the state before and found it plain reads nothing more:
// esptool's refusal stops it at once.
TEST_F(SecuredController, EsptoolsRefusalAfterAReadThatFoundNothingStopsAtOnce) {
    write_file(tool / "version.json", R"({"security_check": true})");
    fake.rule("erase_region * * * secured");
    const Lines lines = run_stably();
    const std::string stop =
        "esptool refused to erase this controller: secure boot or flash encryption is on. Nothing was written.";
    EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
              (Lines{"out| 🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...",
                     "run| --port /dev/ttyUSB0 --baud 921600 erase_region 0xE000 0x2000", "err| \n❌ " + stop + "\n",
                     "end| fatal 1: " + stop}));
    // The state was read once before erasing, so after esptool's refusal the run does not read it
    // a second time.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "run| --port /dev/ttyUSB0 --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}"), 1);
    EXPECT_EQ(outcome.reason, StopReason::device_secured);
}

}  // namespace
}  // namespace flash::test
