/*
 * Looks up a set's parts by role, digests the set's bytes, reads esptool's chip and flash size
 * arguments, and orders files by offset. The digest depends on file order, so the files are sorted
 * before it is taken.
 */
#include "device/flash_set.hpp"

#include <algorithm>
#include <cctype>

namespace flash {

const SetFile* FlashSet::file(const std::string& role) const {
    // The first file with that role wins; null when no file has it.
    const auto it = std::find_if(files.begin(), files.end(), [&](const SetFile& f) { return f.role == role; });
    return it == files.end() ? nullptr : &*it;
}

Sha256Digest set_digest(const FlashSet& set) {
    std::string all;
    // Bytes are joined in vector order with nothing between them, so reordering the files changes
    // the digest.
    for (const SetFile& file : set.files) all += file.bytes;
    return sha256(all);
}

const EspChip* chip_of_argument(const std::string& argument) {
    // esptool's names are its chip names in lower case without the hyphen.
    if (argument.size() < 5 || argument.compare(0, 5, "esp32") != 0) return nullptr;
    // "esp32s3" becomes "ESP32-S3", and plain "esp32" stays "ESP32" with no hyphen.
    std::string name = "ESP32";
    if (argument.size() > 5) name += "-";
    for (std::size_t i = 5; i < argument.size(); ++i) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(argument[i])));
    }
    return chip_by_name(name);
}

std::optional<std::uint64_t> flash_size_bytes(const std::string& size) {
    if (size.size() < 3 || !size.ends_with("MB")) return std::nullopt;
    const std::string digits = size.substr(0, size.size() - 2);
    // At most three digits, so the shift by 20 cannot overflow: "4MB" gives 4 << 20 = 4194304, and
    // "MB" alone fails the length check.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 3) {
        return std::nullopt;
    }
    return std::stoull(digits) << 20;
}

void sort_by_offset(FlashSet& set) {
    // Stable, so files sharing an offset keep the order they were read in.
    std::stable_sort(set.files.begin(), set.files.end(),
                     [](const SetFile& a, const SetFile& b) { return a.offset < b.offset; });
}

}  // namespace flash
