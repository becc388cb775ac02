#pragma once

#include "device/flash_set.hpp"

#include <optional>
#include <string>

namespace flash {

// A set read from its files, or what is wrong with it, naming the file.
struct SetReading {
    std::optional<FlashSet> set;
    std::string error;
};

// ESP-IDF's flasher_args.json, as its build writes it: "flash_files" (offset
// to file, relative to the JSON's folder), the parts' own entries
// ("bootloader", "partition-table" or "partition_table", "otadata", "app",
// each {"offset", "file", "encrypted"}), "flash_settings" and
// "extra_esptool_args"'s "chip". Every file is read whole.
SetReading read_flasher_args(const std::string& json_path);

// A file of a set, read whole: none, with `error`, when it cannot be.
std::optional<std::string> read_set_file(const std::string& path, std::string& error);

}  // namespace flash
