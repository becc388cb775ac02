#pragma once

#include "device/boot_layout.hpp"
#include "device/firmware_image.hpp"
#include "device/flash_set.hpp"

#include <string>

namespace flash {

// A flash set that passed every check made before any device work.
struct CheckedSet {
    FlashSet set;
    const EspChip* chip = nullptr;
    std::vector<Partition> partitions;  // the set's own table: the layout the run uses
    Partition app0, app1, otadata;      // ota_0 and ota_1, which both take the app, and otadata
    FirmwareImage app;                  // the app, as an app image's checks see it
    std::uint64_t flash_bytes = 0;      // the flash it needs: its flash_size, else its table's end
    Sha256Digest digest{};              // set_digest
};

// Whether `path` names a set rather than an app image: a folder (a build
// folder holding flasher_args.json), a .json file, or a merged image.
bool names_flash_set(const std::string& path);

// Reads the set at `path` and refuses, by the fatal stop and naming the
// file, one that could not be written whole as it is: a file missing,
// unreadable, beyond the flash or overlapping another; a bootloader that is
// no ESP bootloader at the chip's offset, is for another chip, or is
// signed; a partition table with an invalid entry or without its MD5
// entry, without otadata and two OTA slots that take the app, or with a
// factory app; an app that fails an app image's checks. With
// `data_partition`, the table must have an NVS partition of that name, and
// the set must leave it to the device data.
CheckedSet check_flash_set(const std::string& path, const std::string& data_partition = {});

}  // namespace flash
