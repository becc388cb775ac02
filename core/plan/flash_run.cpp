#include "plan/flash_run.hpp"

#include "esptool/commands.hpp"
#include "esptool/run_record.hpp"
#include "esptool/runner.hpp"
#include "report/fatal_stop.hpp"
#include "platform/interruption.hpp"
#include "device/firmware_image.hpp"
#include "plan/firmware_lookup.hpp"
#include "device/flash_layout.hpp"
#include "report/output_sink.hpp"
#include "plan/pause.hpp"
#include "plan/start_check.hpp"
#include "plan/ports.hpp"
#include "report/shown_text.hpp"
#include "platform/sleep_inhibitor.hpp"

#include <chrono>
#include <functional>

namespace flash {

using namespace std::chrono_literals;

namespace {

struct Retry {
    const char* line;
    std::chrono::milliseconds pause;
};

// The state of one call of flash: the same port and image serve every step.
class FlashRun {
public:
    FlashRun(std::vector<std::string> baud_list, std::string port, std::string fw_path, const FirmwareImage& image)
        : baud_list_(std::move(baud_list)), port_(std::move(port)), fw_path_(std::move(fw_path)), image_(image) {}

    void erase_full_flash() const {
        const bool ok = at_each_baud(
            [](const std::string& b) { return "🧽 Erasing FULL flash @ baud " + shown_text(b) + " ..."; },
            [this](const std::string& b) { return erase_flash_command(port_, b); }, std::nullopt);
        if (!ok) die(StopReason::step_failed, "Erase failed on all baud rates.");
    }

    void erase_otadata() const {
        const bool ok = at_each_baud(
            [](const std::string& b) {
                return std::string("🧹 Erasing otadata @ ") + OTADATA_OFFSET + " size " + OTADATA_SIZE +
                       " (baud " + shown_text(b) + ") ...";
            },
            [this](const std::string& b) { return erase_otadata_command(port_, b); },
            Retry{"⚠️ otadata erase failed at this baud, retrying lower...\n", 300ms});
        if (!ok) die(StopReason::step_failed, "otadata erase failed on all baud rates.");
    }

    void write_slot(const std::string& offset_hex) const {
        const bool ok = at_each_baud(
            [&](const std::string& b) { return "⚡ Flashing @ " + offset_hex + " (baud " + shown_text(b) + ") ..."; },
            [&](const std::string& b) {
                ensure_image_unchanged();
                return write_slot_command(port_, b, offset_hex, fw_path_);
            },
            Retry{"⚠️ Flash failed at this baud, retrying lower...\n", 500ms});
        if (!ok) die(StopReason::step_failed, "Flashing failed for slot " + offset_hex + " on all baud rates.");
    }

    void read_layout(std::uint32_t address, std::uint32_t size, const std::string& file) const {
        const bool ok = at_each_baud(
            [&](const std::string& b) {
                return "🔎 Reading the controller's layout @ " + hex_text(address) + " size " + hex_text(size) + " (baud " +
                       shown_text(b) + ") ...";
            },
            [&](const std::string& b) { return read_flash_command(port_, b, hex_text(address), hex_text(size), file); },
            Retry{"⚠️ Layout read failed at this baud, retrying lower...\n", 300ms});
        if (!ok) die(StopReason::layout_read_failed, "Reading the controller's layout failed on all baud rates.");
    }

    // `stay`: the chip is left waiting after it, for the start check.
    void verify_slot(const char* slot_name, const std::string& offset_hex, bool stay = false) const {
        write_item(std::string("🔍 Verifying ") + slot_name + " @ " + offset_hex + " (baud " +
             std::to_string(verify_baud) + ") ...");
        ensure_image_unchanged();
        EsptoolCommand verify = verify_command(port_, offset_hex, fw_path_);
        verify.stay_after = stay;
        if (run_esptool_command(verify, /*silent=*/false).status != 0) {
            die(StopReason::verify_failed, std::string("Verify failed for ") + slot_name + ".");
        }
    }

private:
    void ensure_image_unchanged() const {
        ensure_firmware_unchanged(fw_path_, image_, current_run_record().device_step_started());
    }

    // Tries every rate in order until one attempt succeeds; the retry line
    // and pause follow every failure, the last one included.
    bool at_each_baud(const std::function<std::string(const std::string&)>& announce,
                      const std::function<EsptoolCommand(const std::string&)>& command,
                      const std::optional<Retry>& retry) const {
        for (const auto& b : baud_list_) {
            write_item(announce(b));
            // A rate esptool could read as something else fails unstarted.
            if (!is_usable_baud(b)) {
                note_refused_rate(command(b));
            } else if (run_esptool_command(command(b), /*silent=*/false).status == 0) {
                return true;
            }
            if (retry) {
                write_item(retry->line);
                pause_for(retry->pause);
            }
        }
        return false;
    }

    std::vector<std::string> baud_list_;
    std::string port_;
    std::string fw_path_;
    const FirmwareImage& image_;
};


}  // namespace

void flash(const FlashConfig& cfg, const std::optional<std::string>& firmware_override) {
    const std::string fw_path = resolve_firmware_path(cfg, firmware_override);
    const FirmwareImage image = check_firmware_image(fw_path);
    check_esptool_available();
    const FoundDevice device = find_device();
    flash_found_device(cfg, fw_path, image, device);
}

void flash_found_device(const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                        const FoundDevice& device) {
    const bool erase_full = configured_full_erase(cfg);
    write_item("📦 Target: " + configured_name(cfg) + "  Version: " + configured_version(cfg));
    write_item("📄 Firmware: " + shown_text(fw_path));
    write_item(std::string("🧠 Mode: DorvaneX OTA (otadata=") + OTADATA_OFFSET + ", app0=" + APP0_OFFSET +
         ", app1=" + APP1_OFFSET + ") erase_full=" + (erase_full ? "True" : "False"));
    write_item("");

    // Before the first erase: esptool's own checks come only at write time,
    // after otadata is already gone.
    check_device(image, device.info, device.port);
    const bool boot_check = configured_boot_check(cfg);
    const FlashRun run(baud_list_of(cfg), device.port, fw_path, image);
    if (boot_check) {
        check_layout_before_erase(device, image, [&](std::uint32_t address, std::uint32_t size, const std::string& file) {
            run.read_layout(address, size, file);
        });
    }

    // From the first erase to the last verify, however the run ends.
    const SleepInhibitor stay_awake;
    stop_if_interrupted();  // a signal may have cut the bus's wait short
    // esptool reads the file by its path at every step: what it reads must
    // be what was checked, from before the first erase to after the last
    // verify.
    ensure_firmware_unchanged(fw_path, image, current_run_record().device_step_started());
    if (erase_full) run.erase_full_flash();
    run.erase_otadata();
    run.write_slot(APP0_OFFSET);
    run.write_slot(APP1_OFFSET);
    run.verify_slot("app0", APP0_OFFSET);
    run.verify_slot("app1", APP1_OFFSET, /*stay=*/boot_check);
    ensure_firmware_unchanged(fw_path, image, current_run_record().device_step_started());
    if (boot_check) check_start_after_verify(device, image);

    write_item("\n✅ Flash successful (both slots written + verified).");
    write_item("🔌 Unplug USB, wait 5–10s, plug back in.\n");
}

void main(const std::optional<std::string>& firmware_override,
          const std::vector<std::string>& command_line) {
    write_item("======================================");
    write_item("   Dorvane X USB Flash Tool");
    write_item("======================================\n");

    FlashConfig cfg = load_cfg();
    complete_baud_list(cfg);

    std::optional<std::string> chosen = firmware_override;
    if (!chosen && !command_line.empty()) chosen = command_line.front();
    flash(cfg, chosen);
    // Nobody saw the outcome.
    stop_if_output_closed();
}

}  // namespace flash
