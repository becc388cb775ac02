#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// An NVS partition image, byte for byte as ESP-IDF's generator
// (esp-idf-nvs-partition-gen, version 2 pages) makes it from the same rows.
namespace flash {

// One row of the generator's CSV: `type` namespace, data or file;
// `encoding` u8 … i64, string, hex2bin, base64 or binary.
struct NvsRow {
    int line = 0;  // where it stands in its file, for the words of a refusal
    std::string key, type, encoding, value;
};

struct NvsImage {
    std::string bytes;  // the partition's whole size (the generator's read-only sizes: its pages only)
    std::string error;  // empty when built: else which row the generator would not take, and why
};

// `partition_size`: a multiple of 4096, at least 0x1000. A file row's
// relative path is taken from `folder`.
NvsImage build_nvs_image(const std::vector<NvsRow>& rows, std::uint32_t partition_size,
                         const std::filesystem::path& folder);

// The rows of a CSV in the generator's form (a header naming key, type,
// encoding and value; '#' lines skipped), or the reason it is not one.
struct NvsRows {
    std::vector<NvsRow> rows;
    std::string error;
};
NvsRows read_nvs_rows(const std::string& text);

}  // namespace flash
