/*
 * Reads the flash region holding a controller's bootloader and partition table and sorts what it
 * holds into one of seven verdicts, each with a short word for the record and a longer phrase for
 * the log. read_held_layout performs the read over the baud list in the device's session chain
 * into a private file, then hands the bytes to describe_held_layout, which only inspects them and
 * touches no device.
 */
#include "plan/held_layout.hpp"

#include "device/device_info.hpp"
#include "device/flash_layout.hpp"
#include "esptool/commands.hpp"
#include "explain/causes.hpp"
#include "plan/baud_fallback.hpp"
#include "plan/run.hpp"
#include "plan/session_chain.hpp"
#include "platform/private_file.hpp"
#include "report/fatal_stop.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace flash {

using namespace std::chrono_literals;

namespace {

constexpr unsigned APP = 0x00, FACTORY = 0x00;

// An app partition whose subtype lies from 0x10 through 0x1F.
bool ota_slot(const Partition& p) { return p.type == APP && p.subtype >= 0x10 && p.subtype < 0x20; }

}  // namespace

HeldLayout describe_held_layout(std::string_view flash, const LayoutRead& read, const std::vector<Partition>& set_table) {
    // A bootloader is assumed when the first byte read equals ESP_IMAGE_MAGIC; an empty read has
    // none.
    const bool bootloader = !flash.empty() && static_cast<unsigned char>(flash[0]) == ESP_IMAGE_MAGIC;
    // The table's offset within the bytes read: a read starting 0x1000 below
    // PARTITION_TABLE_ADDRESS finds it at byte 0x1000, and a read too short to reach it has no
    // table.
    const std::size_t table_at = PARTITION_TABLE_ADDRESS - read.address;
    const std::optional<std::vector<Partition>> table =
        table_at < flash.size() ? parse_partition_table(flash.substr(table_at, PARTITION_TABLE_SIZE)) : std::nullopt;
    if (!bootloader && !table) {
        // All 0xFF counts as blank, and so does an empty read, since all_of holds on no bytes.
        if (std::all_of(flash.begin(), flash.end(), [](char c) { return c == '\xFF'; })) return {"blank", "blank flash"};
        return {"no bootloader", "no bootloader and no valid partition table"};
    }
    if (!table) return {"no partition table", "a bootloader without a valid partition table"};
    // The checks run in this order, so a table equal to the set's wins before the layout check,
    // and the list of labels is the last resort.
    if (*table == set_table) return {"this set's layout", "this set's own layout"};
    if (bootloader && check_boot_layout(flash, read, 0).fault == LayoutFault::none) return {"Dorvane X layout", "the Dorvane X layout"};
    const auto factory = std::find_if(table->begin(), table->end(), [](const Partition& p) { return p.type == APP && p.subtype == FACTORY; });
    if (factory != table->end() && std::none_of(table->begin(), table->end(), ota_slot)) {
        return {"single-app layout", "a single-app layout (a factory app at " + hex_text(factory->offset) + ")"};
    }
    std::string labels;
    for (const Partition& p : *table) labels += (labels.empty() ? "" : ", ") + shown_text(p.label);
    return {"another layout", "another layout (" + labels + ")"};
}

HeldLayout read_held_layout(Run& run, const std::vector<std::string>& baud_list, FoundDevice& device,
                            const std::vector<Partition>& set_table) {
    // A probe that named no chip is taken for the Dorvane X's ESP32.
    const EspChip* chip = device.info.chip ? chip_by_name(*device.info.chip) : nullptr;
    // Falls back to the ESP32 entry when the probe named no chip or a name chip_by_name does not
    // know.
    const LayoutRead read = layout_read_for(chip != nullptr ? *chip : *chip_by_name("ESP32"));
    const PrivateFile file("dorvane-layout");
    if (file.path().empty()) {
        die(StopReason::layout_read_failed, "No private file for reading the controller's layout: " + file.error() + ".");
    }
    // The read asks esptool for the flash size only when no session asked and no size is known;
    // the answer is then stored on the device.
    const bool size_unknown = !device.flash_size_asked && !device.info.flash_mb;
    const FailureCause* cause = nullptr;
    const auto answer = at_each_baud(
        run, baud_list,
        [&](const std::string& b) {
            return "🔎 Reading what the controller holds @ " + hex_text(read.address) + " size " + hex_text(read.size) +
                   " (baud " + shown_text(b) + ") ...";
        },
        [&](const std::string& b) {
            EsptoolCommand command = read_flash_command(device.port, b, hex_text(read.address), hex_text(read.size), file.path());
            command.detect_flash_size = size_unknown;
            return command;
        },
        BaudRetry{"⚠️ Layout read failed at this baud, retrying lower...\n", 300ms},
        [&](const EsptoolAttempt& failed) {
            cause = find_failure_cause(failed.lines);
            // These three causes lie on this side of the cable or in esptool, which another rate
            // would not mend; the last cause seen names the failure when every rate fails.
            return cause != nullptr && (cause->name == "no_space" || cause->name == "permission" || cause->name == "old_esptool");
        },
        [&](const EsptoolCommand& c) { return run_in_chain(run, device.chain, c, /*last=*/false, /*silent=*/false); });
    if (!answer) {
        if (cause) die(StopReason::layout_read_failed, "Reading the controller's layout failed: " + std::string(cause->reason) + ".");
        die(StopReason::layout_read_failed, "Reading the controller's layout failed on all baud rates.");
    }
    if (size_unknown) device.info.flash_mb = answer->facts.device.flash_mb;
    std::ifstream in(file.path(), std::ios::binary);
    // The whole file written by the successful read is loaded into memory and judged.
    const std::string flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return describe_held_layout(flash, read, set_table);
}

}  // namespace flash
