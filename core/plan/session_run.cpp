#include "plan/session_run.hpp"

#include "device/device_info.hpp"
#include "device/flash_layout.hpp"
#include "esptool/commands.hpp"
#include "esptool/output_facts.hpp"
#include "plan/baud_fallback.hpp"
#include "plan/plan_steps.hpp"
#include "plan/run.hpp"
#include "plan/session_chain.hpp"
#include "plan/start_check.hpp"
#include "platform/interruption.hpp"
#include "platform/private_file.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace flash {

using namespace std::chrono_literals;

namespace {

// "⚡ Writing otadata @ 0xE000, app0 @ 0x10000, app1 @ 0x150000 (baud B) ..."
std::string session_line(const std::vector<WriteRegion>& regions, const std::string& baud) {
    std::string line = "⚡ Writing ";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        line += (i ? ", " : "") + regions[i].name + " @ " + hex_text(regions[i].address);
    }
    return line + " (baud " + shown_text(baud) + ") ...";
}

// "otadata, app0 and app1"
std::string names_of(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

std::string name_at(const std::vector<WriteRegion>& regions, std::uint32_t address) {
    for (const WriteRegion& region : regions) {
        if (region.address == address) return region.name;
    }
    return region_at(address);
}

}  // namespace

void flash_found_device_in_one_session(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                       const FoundDevice& found, const DeviceRegion* device_region, const SessionSet* set) {
    FoundDevice device = found;  // what the checks learn of it
    if (set) {
        set->prepare(run, device);
    } else {
        std::vector<std::string> names{"otadata", "app0", "app1"};
        if (device_region) names.insert(names.begin() + 1, device_region->name);
        write_plan_lines(run, cfg, fw_path,
                         "🚄 Plan: one esptool session; esptool checks the hash of " + names_of(names) +
                             " after writing each");
        check_before_erase(run, cfg, fw_path, image, device);
    }
    const bool boot_check = configured_boot_check(cfg);
    std::optional<PrivateFile> blank;  // a set brings its own otadata
    if (!set) {
        blank.emplace("dorvane-otadata", std::string(OTADATA_BYTES, '\xFF'));
        if (blank->path().empty()) die(StopReason::unspecified, "No private file for writing otadata: " + blank->error() + ".");
    }
    std::vector<WriteRegion> regions = set ? set->regions : plan_regions(blank->path(), fw_path);
    // Made once the layout is known, before anything is erased or written.
    if (device_region && set) {
        const WriteRegion data = device_region->make(run, device);
        regions.insert(std::find_if(regions.begin(), regions.end(), [&](const WriteRegion& r) { return r.address > data.address; }),
                       data);
    } else if (device_region) {
        regions.insert(regions.begin() + 1, device_region->make(run, device));
    }
    {
        std::vector<OutputSink::NamedRegion> named;
        for (const WriteRegion& region : regions) named.push_back({region.address, region.name});
        run.sink().session_regions(named);
    }

    // From the first erase to the last check, however the run ends.
    const SleepInhibitor stay_awake;
    stop_if_interrupted();  // a signal may have cut the bus's wait short
    ensure_image_unchanged(run, fw_path, image);
    // esptool's own erase-all would take the bootloader and the partition table.
    if (configured_full_erase(cfg) && !set) erase_flash_keeping_boot(run, baud_list_of(cfg), device);
    // A region whose bytes esptool found wrong at two rates in a row is no
    // matter of the rate.
    std::optional<std::uint32_t> mismatched, mismatched_before;
    const auto written = at_each_baud(
        run, baud_list_of(cfg), [&](const std::string& b) { return session_line(regions, b); },
        [&](const std::string& b) {
            ensure_image_unchanged(run, fw_path, image);
            EsptoolCommand command = write_regions_command(device.port, b, regions);
            command.stay_after = boot_check;
            command.detect_flash_size = !device.flash_size_asked && !device.info.flash_mb;
            if (set) {
                // The set puts the bootloader and the table back.
                command.erase_all = configured_full_erase(cfg);
                command.flash_mode = set->flash_mode;
                command.flash_freq = set->flash_freq;
                command.flash_size = set->flash_size;
            }
            return command;
        },
        BaudRetry{"⚠️ Flash failed at this baud, retrying lower...\n", 500ms},
        [&](const EsptoolAttempt& failed) {
            mismatched_before = mismatched;
            mismatched = failed.facts.write.mismatched();
            return mismatched && mismatched == mismatched_before;
        },
        // The controller's last session: it ends as planned.
        [&](const EsptoolCommand& c) { return run_in_chain(run, device.chain, c, /*last=*/true, /*silent=*/false); });
    if (!written && mismatched) {
        die(StopReason::verify_failed, "Verify failed for " + name_at(regions, *mismatched) + ".");
    }
    if (!written) die(StopReason::step_failed, "Flashing failed on all baud rates.");
    if (!device.info.flash_mb) {
        device.info.flash_mb = written->facts.device.flash_mb;
        if (device.info.flash_mb) run.record().note_device(device.port, device.info, set ? set->source : fw_path, image);
    }
    // Status 0 is not enough: each region's bytes count only once esptool
    // has compared their hash with the flash.
    const std::vector<std::uint32_t>& verified = written->facts.write.verified();
    for (const WriteRegion& region : regions) {
        if (std::find(verified.begin(), verified.end(), region.address) == verified.end()) {
            die(StopReason::verify_failed, "Verify failed for " + region.name + ".");
        }
    }
    ensure_image_unchanged(run, fw_path, image);
    run.record().note_slots_verified();
    if (boot_check) check_start_after_verify(run, device, image, set ? set->app0_offset : APP0_REGION.address);
    write_success_lines(run);
}

}  // namespace flash
