#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash::test {

// An ESP application image as a test wants it: header, segments, zero
// padding, checksum and, optionally, the SHA-256 digest, then trailing bytes.
struct ImageRecipe {
    struct Segment {
        std::uint32_t load_address;
        std::string data;
    };

    unsigned chip_id = 0;  // ESP32
    std::vector<Segment> segments{{0x400D0020, std::string(16, '\x11')}};
    bool digest = false;
    unsigned legacy_min_revision = 0;
    unsigned min_revision = 0;
    unsigned max_revision = 0xFFFF;
    std::size_t size = 0;  // padded with 0xFF up to this size when larger
    // Overrides, for damaged images.
    std::optional<unsigned> segment_count;
    std::optional<unsigned> digest_flag;
};

std::string build_image(const ImageRecipe& recipe);

// An application image that says it is dorvane-x 2.4.1, ELF SHA-256 1efa6eb9d0…,
// as the start-up logs in the tests print it.
// An image whose app description names `project` and `version`.
std::string described_image(const std::string& project = "dorvane-x", const std::string& version = "2.4.1");

}  // namespace flash::test
