#include "plan/session_run.hpp"

#include "device/device_info.hpp"
#include "device/flash_layout.hpp"
#include "esptool/commands.hpp"
#include "esptool/run_record.hpp"
#include "esptool/write_verdict.hpp"
#include "plan/baud_fallback.hpp"
#include "plan/plan_steps.hpp"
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

constexpr std::uint32_t REGIONS[] = {0xE000, 0x10000, 0x150000};

std::string session_line(const std::string& baud) {
    return std::string("⚡ Writing otadata @ ") + OTADATA_OFFSET + ", app0 @ " + APP0_OFFSET + ", app1 @ " +
           APP1_OFFSET + " (baud " + shown_text(baud) + ") ...";
}

}  // namespace

void flash_found_device_in_one_session(const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                       const FoundDevice& found) {
    FoundDevice device = found;  // what the checks learn of it
    write_plan_lines(cfg, fw_path,
                     "🚄 Plan: one esptool session; esptool checks the hash of otadata, app0 and app1 after writing each");
    check_before_erase(cfg, fw_path, image, device);
    const bool boot_check = configured_boot_check(cfg);
    const PrivateFile blank("dorvane-otadata", std::string(OTADATA_BYTES, '\xFF'));
    if (blank.path().empty()) die(StopReason::unspecified, "No private file for writing otadata: " + blank.error() + ".");

    // From the first erase to the last check, however the run ends.
    const SleepInhibitor stay_awake;
    stop_if_interrupted();  // a signal may have cut the bus's wait short
    ensure_image_unchanged(fw_path, image);
    // esptool's own erase-all would take the bootloader and the partition table.
    if (configured_full_erase(cfg)) erase_flash_keeping_boot(baud_list_of(cfg), device);
    // A region whose bytes esptool found wrong at two rates in a row is no
    // matter of the rate.
    std::optional<std::uint32_t> mismatched, mismatched_before;
    const auto written = at_each_baud(
        baud_list_of(cfg), [&](const std::string& b) { return session_line(b); },
        [&](const std::string& b) {
            ensure_image_unchanged(fw_path, image);
            EsptoolCommand command = write_regions_command(device.port, b, blank.path(), fw_path);
            command.stay_after = boot_check;
            command.detect_flash_size = !device.flash_size_asked && !device.info.flash_mb;
            return command;
        },
        BaudRetry{"⚠️ Flash failed at this baud, retrying lower...\n", 500ms},
        [&](const EsptoolAttempt& failed) {
            mismatched_before = mismatched;
            mismatched = hash_mismatched_region(failed.lines);
            return mismatched && mismatched == mismatched_before;
        });
    if (!written && mismatched) {
        die(StopReason::verify_failed, std::string("Verify failed for ") + region_at(*mismatched) + ".");
    }
    if (!written) die(StopReason::step_failed, "Flashing failed on all baud rates.");
    if (!device.info.flash_mb) {
        device.info.flash_mb = parse_probe_output(written->lines).flash_mb;
        if (device.info.flash_mb) current_run_record().note_device(device.port, device.info, fw_path, image);
    }
    // Status 0 is not enough: each region's bytes count only once esptool
    // has compared their hash with the flash.
    const std::vector<std::uint32_t> verified = hash_verified_regions(written->lines);
    for (const std::uint32_t address : REGIONS) {
        if (std::find(verified.begin(), verified.end(), address) == verified.end()) {
            die(StopReason::verify_failed, std::string("Verify failed for ") + region_at(address) + ".");
        }
    }
    ensure_image_unchanged(fw_path, image);
    current_run_record().note_slots_verified();
    if (boot_check) check_start_after_verify(device, image);
    write_success_lines();
}

}  // namespace flash
