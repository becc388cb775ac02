/*
 * Builds ESP application image bytes from a recipe: a fixed 24-byte header, each segment as load
 * address, length and data, zero padding, an XOR checksum byte, an optional SHA-256 over all of
 * that, then 0xFF filler up to the recipe's size.
 */
#include "image_builder.hpp"

#include "platform/digest.hpp"

#include <algorithm>

namespace flash::test {

namespace {

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string build_image(const ImageRecipe& recipe) {
    std::string image;
    image += '\xE9';
    // The override lets a test declare a segment count that disagrees with the segments actually
    // written.
    image += static_cast<char>(recipe.segment_count.value_or(static_cast<unsigned>(recipe.segments.size())));
    image += '\x02';  // DIO
    image += '\x20';  // 4 MB, 40 MHz
    put_le(image, 0x400D1234, 4);  // entry
    image += '\xEE';               // WP pin
    image.append(3, '\0');         // pin drive
    put_le(image, recipe.chip_id, 2);
    image += static_cast<char>(recipe.legacy_min_revision);
    put_le(image, recipe.min_revision, 2);
    put_le(image, recipe.max_revision, 2);
    image.append(4, '\0');
    image += static_cast<char>(recipe.digest_flag.value_or(recipe.digest ? 1 : 0));

    // The checksum starts at 0xEF and XORs in every data byte of every segment, but not their
    // addresses or lengths.
    unsigned char checksum = 0xEF;
    for (const auto& segment : recipe.segments) {
        put_le(image, segment.load_address, 4);
        put_le(image, static_cast<std::uint32_t>(segment.data.size()), 4);
        image += segment.data;
        for (const char c : segment.data) checksum ^= static_cast<unsigned char>(c);
    }
    // Pads so that the checksum byte ends a 16-byte line. With one 16-byte segment the image is
    // 24+8+16 = 48 bytes, so 15 zeros plus the checksum make 64.
    image.append(15 - image.size() % 16, '\0');
    image += static_cast<char>(checksum);
    if (recipe.digest) {
        // The digest covers everything so far, the checksum included.
        const Sha256Digest digest = sha256(image);
        image.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    if (image.size() < recipe.size) image.append(recipe.size - image.size(), '\xFF');
    return image;
}

std::string described_image(const std::string& project, const std::string& version) {
    std::string description(256, '\0');
    description.replace(0, 4, "\x32\x54\xCD\xAB", 4);
    // The version goes at offset 16 and the project at 48, each cut to 31 bytes so at least one
    // zero follows it before the next field.
    description.replace(16, std::min<std::size_t>(version.size(), 31), version.substr(0, 31));
    description.replace(48, std::min<std::size_t>(project.size(), 31), project.substr(0, 31));
    description.replace(144, 5, "\x1e\xfa\x6e\xb9\xd0", 5);
    ImageRecipe recipe;
    recipe.segments = {{0x3F400020, description}, {0x400D0020, std::string(16, '\x11')}};
    return build_image(recipe);
}

}  // namespace flash::test
