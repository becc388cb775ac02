// Which files the image check lets through to the device, and what it says
// of the rest, from images built byte by byte.
#include "device/firmware_image.hpp"
#include "image_builder.hpp"
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flash::test {
namespace {

// A whole-flash image: bootloader at `bootloader_at`, the partition table
// at flash offset 0x8000 and the application at 0x10000, in one file that
// starts at `file_start`.
std::string merged_image(std::size_t file_start) {
    // The file starts at flash offset file_start, so every flash offset is shifted down by it: for
    // file_start 0x2000 the buffer holds 0xE000 bytes of 0xFF and the table entry lands at byte
    // 0x6000.
    ImageRecipe bootloader;
    bootloader.segments = {{0x3FFF0000, std::string(64, '\x22')}};
    std::string flash(0x10000 - file_start, '\xFF');
    const std::string boot = build_image(bootloader);
    // The bootloader goes at flash 0x1000 when the file starts at 0, and at the file's byte 0 when
    // it starts at 0x1000 or later: min keeps the index from going below zero, so for 0x2000 it
    // also sits at byte 0.
    flash.replace(0x1000 - std::min<std::size_t>(file_start, 0x1000), boot.size(), boot);
    const std::string entry = std::string("\xAA\x50\x00\x00", 4) + std::string("\x00\x00\x01\x00", 4) +
                              std::string("\x00\x00\x10\x00", 4) + "factory";
    flash.replace(0x8000 - file_start, entry.size(), entry);
    // The buffer ends at flash 0x10000, so the application image follows at exactly that offset.
    return flash + build_image({});
}

// Toggles the lowest bit of one byte, leaving the size unchanged.
std::string flipped(std::string image, std::size_t at) {
    image[at] = static_cast<char>(image[at] ^ 0x01);
    return image;
}

TEST(InspectImage, AcceptsApplicationsAndNamesWhatIsWrongWithTheRest) {
    ImageRecipe with_digest;
    with_digest.digest = true;
    ImageRecipe two_segments;
    two_segments.segments = {{0x3FFB0000, std::string(8, '\x01')}, {0x400D0018, std::string(20, '\x02')}};
    // Layout: a 24-byte header, segment 1's header at 24 and data at 32, segment 2's header at 40
    // and data at 48 to 68, then the checksum block padded to 80; the cuts at 12, 44, 60 and 72
    // fall in those ranges, and a cut inside the 24-byte header is still reported against segment
    // 1.
    const std::string good = build_image(two_segments);  // data of segment 2 from byte 48
    ImageRecipe zero;
    zero.segments = {};
    ImageRecipe seventeen;
    seventeen.segment_count = 17;
    ImageRecipe odd_length;
    odd_length.segments = {{0x400D0000, std::string(6, '\x03')}};
    ImageRecipe flag_two;
    flag_two.digest_flag = 2;
    ImageRecipe ram_only;
    ram_only.segments = {{0x3FFB0000, std::string(8, '\x01')}, {0x40080000, std::string(8, '\x02')}};
    ImageRecipe unknown_chip;
    unknown_chip.chip_id = 99;
    unknown_chip.segments = ram_only.segments;
    ImageRecipe c3;
    c3.chip_id = 5;
    c3.segments = {{0x42000020, std::string(16, '\x04')}};
    ImageRecipe padded;
    padded.size = 4096;  // bytes after the image, as signed or padded images have

    struct Case {
        const char* what;
        std::string bytes;
        ImageFault fault;
        std::string damage;
    };
    // Byte 50 lies in segment 2's data and breaks the checksum; with a digest, the one 16-byte
    // segment closes its checksum block at 64, so byte 70 falls in the 32-byte digest and only the
    // digest check fails.
    const Case cases[] = {
        {"good", good, ImageFault::none, ""},
        {"good with a digest", build_image(with_digest), ImageFault::none, ""},
        {"good, another chip's", build_image(c3), ImageFault::none, ""},
        {"good, with trailing bytes", build_image(padded), ImageFault::none, ""},
        {"cut in a segment header", good.substr(0, 44), ImageFault::damaged, "it ends inside segment 2 of 2"},
        {"cut in segment data", good.substr(0, 60), ImageFault::damaged, "it ends inside segment 2 of 2"},
        {"cut before the checksum", good.substr(0, 72), ImageFault::damaged, "its checksum does not match"},
        {"cut in the header", good.substr(0, 12), ImageFault::damaged, "it ends inside segment 1 of 2"},
        {"no segments", build_image(zero), ImageFault::damaged, "it has 0 segments"},
        {"17 segments", build_image(seventeen), ImageFault::damaged, "it has 17 segments"},
        {"a length of 6", build_image(odd_length), ImageFault::damaged, "segment 1 has a length of 6"},
        {"a flipped data byte", flipped(good, 50), ImageFault::damaged, "its checksum does not match"},
        {"a flipped digest byte", flipped(build_image(with_digest), 70), ImageFault::damaged,
         "its SHA-256 digest does not match"},
        {"digest flag 2", build_image(flag_two), ImageFault::damaged, "its digest flag is 2"},
        {"merged, from 0", merged_image(0), ImageFault::whole_flash, ""},
        {"merged, from 0x1000", merged_image(0x1000), ImageFault::whole_flash, ""},
        {"merged, from 0x2000", merged_image(0x2000), ImageFault::whole_flash, ""},
        {"RAM only", build_image(ram_only), ImageFault::not_application, ""},
        {"unknown chip: the mapping is not checked", build_image(unknown_chip), ImageFault::none, ""},
        {"not an ESP image", "hello", ImageFault::not_esp_image, ""},
        {"empty", "", ImageFault::empty, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size judged is passed apart from the bytes; here they match, so no case reaches the
        // size limit.
        const ImageInspection inspection = inspect_image(c.bytes, c.bytes.size());
        EXPECT_EQ(inspection.fault, c.fault);
        EXPECT_EQ(inspection.damage, c.damage);
    }
}

TEST(InspectImage, ReadsTheRevisionRangeAndTheChip) {
    ImageRecipe recipe;
    recipe.chip_id = 9;
    recipe.segments = {{0x42000020, std::string(16, '\x04')}};
    recipe.legacy_min_revision = 1;
    recipe.min_revision = 101;
    recipe.max_revision = 199;
    const std::string bytes = build_image(recipe);
    // The expected FirmwareImage carries the file size, the chip id and the three revision fields
    // in the recipe's values: legacy 1, minimum 101, maximum 199.
    EXPECT_EQ(inspect_image(bytes, bytes.size()).image, (FirmwareImage{bytes.size(), 9, 1, 101, 199}));
}

TEST(InspectImage, TooLargeIsJudgedByTheFileSizeAfterTheWholeFlashCheck) {
    const std::string start = build_image({});
    // The second argument is the size judged: 0x140001 is one byte over the limit the run tests
    // report as 1310720, though the bytes given are a small image.
    EXPECT_EQ(inspect_image(start, 0x140001).fault, ImageFault::too_large);
    // A merged image is reported as whole-flash even at 0x400000 bytes, so that check comes before
    // the size one.
    EXPECT_EQ(inspect_image(merged_image(0), 0x400000).fault, ImageFault::whole_flash);
}

// Where the image's own bytes end, as the bootloader counts them: what
// follows (padding, a signature sector) is not the image's.
TEST(InspectImage, TheImageEndsAfterItsChecksumBlockAndItsDigest) {
    ImageRecipe one;  // 24 + 8 + 16 bytes, then the checksum's block of 16
    ImageRecipe with_digest;
    with_digest.digest = true;
    ImageRecipe odd;  // 24 + 8 + 20: the checksum closes the block at 64
    odd.segments = {{0x400D0020, std::string(20, '\x11')}};
    ImageRecipe padded;
    padded.digest = true;
    padded.size = 8192;
    const std::string whole = build_image(one);
    // The one 16-byte segment ends at 48, an aligned end, so the checksum takes a whole block up
    // to 64.
    EXPECT_EQ(image_end(whole), 64u);
    // The digest adds 32 bytes after the checksum block, 64 to 96; padding past it, as in the
    // 8192-byte image, is not counted.
    EXPECT_EQ(image_end(build_image(with_digest)), 96u);
    EXPECT_EQ(image_end(build_image(odd)), 64u);
    EXPECT_EQ(image_end(build_image(padded)), 96u);
    // One byte short of the checksum or the digest end, or a cut inside the header, gives no end
    // at all.
    EXPECT_EQ(image_end(whole.substr(0, 63)), std::nullopt);
    EXPECT_EQ(image_end(build_image(with_digest).substr(0, 95)), std::nullopt);
    EXPECT_EQ(image_end(whole.substr(0, 20)), std::nullopt);
}

TEST(Sha256, MatchesTheStandardsVectors) {
    // Digests are compared as lowercase hex, high nibble first.
    const auto hex = [](const Sha256Digest& digest) {
        std::string text;
        for (const unsigned char byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    };
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Md5, MatchesTheStandardsVectors) {
    // Same hex form as above, over the MD5 digest's 16 bytes.
    const auto hex = [](const Md5Digest& digest) {
        std::string text;
        for (const unsigned char byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    };
    EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
}  // namespace flash::test
