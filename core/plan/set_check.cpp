/*
 * Reads a flash set (a build folder, a flasher_args.json or a merged image) and checks it piece by
 * piece before any of it reaches a controller, ending the run with a "Flash set refused" fatal
 * stop at the first problem. check_flash_set fixes the order: read the set, find its chip, check
 * the flash settings, then the files' extents, the bootloader, the partition table, the app and
 * the remaining files. The checks fill one CheckedSet as they go; check_table stores the
 * partitions and the otadata and OTA slots that check_app and check_other_parts rely on, so that
 * order matters. names_flash_set only decides whether a path is to be taken for a set.
 */
#include "plan/set_check.hpp"

#include "device/flasher_args.hpp"
#include "device/image_extent.hpp"
#include "device/merged_image.hpp"
#include "report/fatal_stop.hpp"
#include "report/shown_text.hpp"
#include "platform/utf8_path.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;

namespace {

// Partition type and subtype codes as ESP-IDF's tables hold them; a subtype counts only together
// with its type, which is why OTADATA and FACTORY can both be 0x00.
constexpr unsigned APP = 0x00, DATA = 0x01;
constexpr unsigned FACTORY = 0x00, OTA_0 = 0x10, OTA_1 = 0x11, OTADATA = 0x00, NVS = 0x02;
// App partitions must start on a 0x10000 boundary, data partitions on a 0x1000 one.
constexpr std::uint32_t APP_ALIGNMENT = 0x10000, DATA_ALIGNMENT = 0x1000;
// No entry may start inside the table's own 0x1000-byte sector or before it.
constexpr std::uint32_t FIRST_PARTITION = PARTITION_TABLE_ADDRESS + 0x1000;

// The switches in check_bootloader and check_app have no break after their refusing cases, so they
// depend on this never returning.
[[noreturn]] void refuse(const std::string& what, StopReason reason = StopReason::set_refused) {
    die(reason, "Flash set refused: " + what + ". Nothing was written.");
}

std::string named(const SetFile& file) {
    return shown_text(file.name) + " (" + shown_text(file.role) + " @ " + hex_text(file.offset) + ")";
}

// What the set hands esptool as its flash settings must be esptool's own words.
void check_settings(const FlashSettings& settings, const std::string& source) {
    // Each rule pairs the key named in the message with the field and the pattern the field must
    // match whole: flash_freq "80m" passes, "80MHz" is refused.
    const std::pair<const char*, std::pair<const std::string*, std::regex>> rules[] = {
        {"flash_mode", {&settings.mode, std::regex("qio|qout|dio|dout|keep")}},
        {"flash_freq", {&settings.freq, std::regex("[0-9]{1,3}m|keep")}},
        {"flash_size", {&settings.size, std::regex("[0-9]{1,3}MB|detect|keep")}},
    };
    for (const auto& [key, rule] : rules) {
        // An empty setting is not checked.
        if (!rule.first->empty() && !std::regex_match(*rule.first, rule.second)) {
            refuse(shown_text(source) + " gives " + key + " \"" + shown_text(*rule.first) + "\", which esptool does not take");
        }
    }
}

// ESP-IDF's generator ends the entries with an MD5 entry; a table without
// one is not the one its build writes.
bool has_md5_entry(std::string_view table) {
    // Steps through 32-byte entries: 0xAA 0x50 begins a partition entry and 0xEB 0xEB the MD5
    // entry; the first entry that is neither, or the end of the table reached without the MD5
    // entry, gives false.
    for (std::size_t at = 0; at + 32 <= table.size(); at += 32) {
        if (table[at] == '\xEB' && table[at + 1] == '\xEB') return true;
        if (!(table[at] == '\xAA' && table[at + 1] == '\x50')) return false;
    }
    return false;
}

const Partition* find_partition(const std::vector<Partition>& partitions, unsigned type, unsigned subtype) {
    const auto it = std::find_if(partitions.begin(), partitions.end(),
                                 [&](const Partition& p) { return p.type == type && p.subtype == subtype; });
    return it == partitions.end() ? nullptr : &*it;
}

std::string size_words(std::uint64_t bytes) {
    // Whole mebibytes are shown as such (0x400000 bytes gives "4MB"); any other size is shown as
    // hex bytes.
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + "MB" : hex_text(bytes) + " bytes";
}

FlashSet read_set(const std::string& path) {
    std::error_code ec;
    SetReading reading;
    // A failed look at the path counts as "not a folder". A folder must hold flasher_args.json, a
    // path ending in .json is read as that file, and anything else is split as a merged image.
    if (fs::is_directory(path_from_utf8(path), ec)) {
        const fs::path json = path_from_utf8(path) / "flasher_args.json";
        if (!fs::exists(json, ec)) refuse(shown_text(path) + " holds no flasher_args.json (give the build folder idf.py build made)");
        reading = read_flasher_args(utf8_from_path(json));
    } else if (path.ends_with(".json")) {
        reading = read_flasher_args(path);
    } else {
        reading = split_merged_image(path);
    }
    // Each reader reports failure as an empty set with an error, and that error becomes the
    // refusal's text.
    if (!reading.set) refuse(reading.error);
    return std::move(*reading.set);
}

void check_files(const CheckedSet& checked) {
    const auto& files = checked.set.files;
    for (const SetFile& file : files) {
        if (file.bytes.empty()) refuse(named(file) + " is empty");
        // Widened to 64 bits, so the end cannot wrap past 32 bits: a file at 0x10000 of 0x5000
        // bytes ends at 0x15000, which must not pass flash_bytes.
        const std::uint64_t end = std::uint64_t{file.offset} + file.bytes.size();
        if (end > checked.flash_bytes) {
            refuse(named(file) + " ends at " + hex_text(end) + ", beyond the set's " + size_words(checked.flash_bytes) +
                   " of flash");
        }
    }
    // Each file is compared with the one before it in the set's order, and refused when the
    // earlier one's end passes its start.
    for (std::size_t i = 1; i < files.size(); ++i) {
        if (std::uint64_t{files[i - 1].offset} + files[i - 1].bytes.size() > files[i].offset) {
            refuse(named(files[i - 1]) + " and " + named(files[i]) + " overlap at " + hex_text(files[i].offset));
        }
    }
}

void check_bootloader(const CheckedSet& checked) {
    const SetFile& file = *checked.set.file(BOOTLOADER_ROLE);
    const std::string chip(checked.chip->name);
    // The bootloader must sit at its chip's own bootloader offset, be a bootloader image rather
    // than an application, be built for that chip and carry no secure boot signature block.
    if (file.offset != checked.chip->bootloader_offset) {
        refuse(named(file) + ": the " + chip + " starts its bootloader from " + hex_text(checked.chip->bootloader_offset));
    }
    const ImageInspection inspection = inspect_image(file.bytes, file.bytes.size());
    // inspect_image reports a bootloader as not_application, so that is the only fault let
    // through; none, a valid application, is refused.
    switch (inspection.fault) {
        case ImageFault::not_application:
            break;
        case ImageFault::damaged:
            refuse(named(file) + " is damaged (" + inspection.damage + ")");
        case ImageFault::none:
            refuse(named(file) + " is an application, not a bootloader");
        default:
            refuse(named(file) + " is not an ESP bootloader image");
    }
    if (inspection.image.chip_id != checked.chip->chip_id) {
        refuse(named(file) + " is built for " + chip_id_name(inspection.image.chip_id) + ", but the set is for " + chip);
    }
    if (signature_block_follows(file.bytes)) {
        // Refused with a stop reason of its own, apart from the other set refusals.
        refuse(named(file) + " is signed for secure boot: this tool does not provision secure products yet",
               StopReason::set_signed_bootloader);
    }
}

void check_table(CheckedSet& checked) {
    const SetFile& file = *checked.set.file(PARTITION_TABLE_ROLE);
    if (file.offset != PARTITION_TABLE_ADDRESS) {
        refuse(named(file) + ": the partition table belongs at " + hex_text(PARTITION_TABLE_ADDRESS));
    }
    // Only the first PARTITION_TABLE_SIZE bytes are parsed; the file may be longer.
    const std::string_view table = std::string_view(file.bytes).substr(0, PARTITION_TABLE_SIZE);
    const std::optional<std::vector<Partition>> partitions = parse_partition_table(table);
    if (!partitions || !has_md5_entry(table)) refuse(named(file) + " is no valid partition table with its MD5 entry");
    checked.partitions = *partitions;
    // A sorted copy, so each entry needs comparing only with the one before; checked.partitions
    // keeps the table's own order.
    std::vector<Partition> by_offset = *partitions;
    std::sort(by_offset.begin(), by_offset.end(), [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < by_offset.size(); ++i) {
        const Partition& p = by_offset[i];
        const std::string which = "its partition " + shown_text(p.label) + " at " + hex_text(p.offset);
        const std::uint32_t alignment = p.type == APP ? APP_ALIGNMENT : DATA_ALIGNMENT;
        // An app at 0x110000 passes (0x110000 % 0x10000 == 0), one at 0x118000 does not; the same
        // data entry would pass its 0x1000 alignment.
        if (p.offset < FIRST_PARTITION || p.offset % alignment != 0 || p.size == 0) {
            refuse(named(file) + ": " + which + " is not a valid entry");
        }
        if (std::uint64_t{p.offset} + p.size > checked.flash_bytes) {
            refuse(named(file) + ": " + which + " ends beyond the set's " + size_words(checked.flash_bytes) + " of flash");
        }
        // In offset order, an entry overlaps its predecessor when the predecessor's end passes its
        // start: 0x9000 + 0x6000 = 0xF000 is past an entry at 0xE000.
        if (i > 0 && std::uint64_t{by_offset[i - 1].offset} + by_offset[i - 1].size > p.offset) {
            refuse(named(file) + ": " + which + " overlaps " + shown_text(by_offset[i - 1].label));
        }
    }
    // Any factory app refuses the table, wherever it lies.
    if (const Partition* factory = find_partition(checked.partitions, APP, FACTORY)) {
        refuse(named(file) + " has a factory app at " + hex_text(factory->offset) +
               ", which the bootloader would start instead of the OTA slots");
    }
    const Partition* otadata = find_partition(checked.partitions, DATA, OTADATA);
    const Partition* app0 = find_partition(checked.partitions, APP, OTA_0);
    const Partition* app1 = find_partition(checked.partitions, APP, OTA_1);
    // otadata must be exactly OTADATA_BYTES, the size the app update's blank otadata is made with.
    if (!otadata || otadata->size != OTADATA_BYTES) refuse(named(file) + " has no otadata partition of " + hex_text(OTADATA_BYTES) + " bytes");
    if (!app0 || !app1) refuse(named(file) + " has not the two OTA app slots ota_0 and ota_1");
    checked.otadata = *otadata;
    checked.app0 = *app0;
    checked.app1 = *app1;
}

void check_app(CheckedSet& checked) {
    const SetFile& file = *checked.set.file(APP_ROLE);
    // The set's app must be the image at ota_0.
    if (file.offset != checked.app0.offset) {
        refuse(named(file) + ": the app belongs at ota_0, " + hex_text(checked.app0.offset));
    }
    // The app must fit each slot: with ota_0 of 0x140000 bytes and ota_1 of 0x100000, a
    // 0x120000-byte app is refused for ota_1.
    for (const Partition* slot : {&checked.app0, &checked.app1}) {
        if (file.bytes.size() > slot->size) {
            refuse(named(file) + ": " + shown_text(slot->label) + " is " + hex_text(slot->size) + " bytes, the app " +
                   hex_text(file.bytes.size()));
        }
    }
    // The smaller slot is handed to inspect_image as the size limit.
    const ImageInspection inspection = inspect_image(file.bytes, file.bytes.size(), std::min(checked.app0.size, checked.app1.size));
    switch (inspection.fault) {
        case ImageFault::none:
            break;
        case ImageFault::damaged:
            refuse(named(file) + " is damaged (" + inspection.damage + ")");
        case ImageFault::not_application:
            refuse(named(file) + " is a bootloader or a RAM-only program, not an application image");
        default:
            refuse(named(file) + " is not an ESP application image");
    }
    if (inspection.image.chip_id != checked.chip->chip_id) {
        refuse(named(file) + " is built for " + chip_id_name(inspection.image.chip_id) + ", but the set is for " +
               std::string(checked.chip->name));
    }
    // The image facts are kept with the whole file's SHA-256 and the app description read from its
    // bytes.
    checked.app = inspection.image;
    checked.app.file_digest = sha256(file.bytes);
    checked.app.description = read_app_description(file.bytes);
}

// Every other part lies inside a data partition of the set's table, where
// nothing else is written.
void check_other_parts(const CheckedSet& checked, const std::string& data_partition) {
    for (const SetFile& file : checked.set.files) {
        // These three were placed by their own checks; every other file must lie wholly inside one
        // data partition.
        if (file.role == BOOTLOADER_ROLE || file.role == PARTITION_TABLE_ROLE || file.role == APP_ROLE) continue;
        const auto holder = std::find_if(checked.partitions.begin(), checked.partitions.end(), [&](const Partition& p) {
            // With 64-bit ends, a file at 0xD000 of 0x2000 bytes fits a partition at 0xD000 of
            // 0x2000 exactly; one byte more does not.
            return file.offset >= p.offset && std::uint64_t{file.offset} + file.bytes.size() <= std::uint64_t{p.offset} + p.size;
        });
        // check_table ruled out overlapping partitions, so the first partition that holds the file
        // is the only one.
        if (holder == checked.partitions.end() || holder->type != DATA) {
            refuse(named(file) + " lies in no data partition of the set's table");
        }
        if (file.role == OTADATA_ROLE && holder->offset != checked.otadata.offset) {
            refuse(named(file) + " is not at the otadata partition, " + hex_text(checked.otadata.offset));
        }
        // The partition named for device data must be left unwritten by the set, since each
        // controller's own data goes there.
        if (!data_partition.empty() && holder->label == data_partition) {
            refuse(named(file) + " would take " + shown_text(data_partition) + ", where each controller's device data goes");
        }
    }
    // With no data partition asked for, nothing more is needed; otherwise the table must hold an
    // NVS data partition of that label, refused with a stop reason of its own.
    if (data_partition.empty()) return;
    const auto nvs = std::find_if(checked.partitions.begin(), checked.partitions.end(), [&](const Partition& p) {
        return p.type == DATA && p.subtype == NVS && p.label == data_partition;
    });
    if (nvs == checked.partitions.end()) {
        die(StopReason::device_no_data_partition,
            "Flash set refused: " + named(*checked.set.file(PARTITION_TABLE_ROLE)) + " has no NVS partition named " +
                shown_text(data_partition) + " for the device data. Nothing was written.");
    }
}

}  // namespace

bool names_flash_set(const std::string& path) {
    std::error_code ec;
    // A folder or a .json path is a set by its name alone; anything else is judged by its first
    // MERGED_PROBE_BYTES.
    if (fs::is_directory(path_from_utf8(path), ec) || path.ends_with(".json")) return true;
    std::ifstream in(path, std::ios::binary);
    std::string first(MERGED_PROBE_BYTES, '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    // A file that is shorter, or cannot be opened, reads fewer bytes; gcount trims the buffer to
    // those, so the zero fill is never judged as file content.
    first.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return looks_like_merged_image(first);
}

CheckedSet check_flash_set(const std::string& path, const std::string& data_partition) {
    CheckedSet checked;
    checked.set = read_set(path);
    checked.chip = chip_of_argument(checked.set.chip);
    // A chip the tool does not know is refused before any other check, since the bootloader and
    // app checks compare against it.
    if (checked.chip == nullptr) {
        refuse(shown_text(checked.set.source) + " is for chip \"" + shown_text(checked.set.chip) + "\", which this tool does not know");
    }
    check_settings(checked.set.settings, checked.set.source);
    // Without a size of its own, the set needs what its table spans.
    const std::optional<std::uint64_t> named_size = flash_size_bytes(checked.set.settings.size);
    // Until the table is read, a set with no size of its own is checked against 256 << 20 bytes
    // (256MB), so only what lies beyond that is refused.
    checked.flash_bytes = named_size.value_or(std::uint64_t{256} << 20);
    check_files(checked);
    check_bootloader(checked);
    check_table(checked);
    // The size then becomes the end of the furthest partition: a last partition at 0x310000 of
    // 0xF0000 bytes gives 0x400000, 4MB.
    if (!named_size) {
        checked.flash_bytes = 0;
        for (const Partition& p : checked.partitions) checked.flash_bytes = std::max<std::uint64_t>(checked.flash_bytes, std::uint64_t{p.offset} + p.size);
    }
    // Runs after check_table, whose stored slots and partitions it and check_other_parts read.
    check_app(checked);
    check_other_parts(checked, data_partition);
    // The digest covers the whole set as read, not only its app.
    checked.digest = set_digest(checked.set);
    return checked;
}

}  // namespace flash
