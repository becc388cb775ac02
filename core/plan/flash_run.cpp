/*
 * Drives one flashing run from choosing the image to the success lines. main completes the baud
 * list on a copy of the run's configuration and picks the image; flash resolves and checks the
 * image, checks that esptool is available and finds the device; flash_found_device runs the device
 * checks, the optional full erase, the otadata erase or blank write, both slot writes and both
 * verifies, in that order. FlashRun binds the port, image path and baud list once so each step
 * reuses them, and each step that fails at every rate ends the run through die.
 */
#include "plan/flash_run.hpp"

#include "esptool/commands.hpp"
#include "plan/baud_fallback.hpp"
#include "plan/plan_steps.hpp"
#include "plan/run.hpp"
#include "esptool/runner.hpp"
#include "report/fatal_stop.hpp"
#include "platform/interruption.hpp"
#include "device/firmware_image.hpp"
#include "plan/firmware_lookup.hpp"
#include "device/flash_layout.hpp"
#include "report/output_sink.hpp"
#include "plan/start_check.hpp"
#include "plan/ports.hpp"
#include "report/shown_text.hpp"
#include "platform/private_file.hpp"
#include "platform/sleep_inhibitor.hpp"

#include <chrono>

namespace flash {

using namespace std::chrono_literals;

namespace {

// The state of one call of flash: the same port and image serve every step.
class FlashRun {
public:
    // Holds references to the run and the image, so both must outlive the object; in
    // flash_found_device they are the function's own parameters.
    FlashRun(Run& run, std::vector<std::string> baud_list, std::string port, std::string fw_path, const FirmwareImage& image)
        : run_(run), baud_list_(std::move(baud_list)), port_(std::move(port)), fw_path_(std::move(fw_path)), image_(image) {}

    // False when esptool refused it for the controller's security features.
    bool erase_otadata() const {
        // Set by the failed attempts' callback, so once every rate has failed it tells a security
        // refusal from any other failure; only the latter ends the run here.
        bool secured = false;
        const bool ok = at_each_baud(
            run_, baud_list_,
            [](const std::string& b) {
                return std::string("🧹 Erasing otadata @ ") + OTADATA_OFFSET + " size " + OTADATA_SIZE +
                       " (baud " + shown_text(b) + ") ...";
            },
            [this](const std::string& b) { return erase_otadata_command(port_, b); },
            BaudRetry{"⚠️ otadata erase failed at this baud, retrying lower...\n", 300ms},
            [&](const EsptoolAttempt& failed) { return secured = refused_for_security(failed); }).has_value();
        if (!ok && !secured) die(StopReason::step_failed, "otadata erase failed on all baud rates.");
        return ok;
    }

    // A secure boot controller's esptool erases nothing: otadata is written
    // blank instead, which leaves it exactly as an erase does.
    void write_otadata_blank() const {
        // OTADATA_BYTES of 0xFF go through a private temporary file that lives until this method
        // returns.
        const PrivateFile blank("dorvane-otadata", std::string(OTADATA_BYTES, '\xFF'));
        if (blank.path().empty()) die(StopReason::unspecified, "No private file for writing otadata: " + blank.error() + ".");
        const bool ok = at_each_baud(
            run_, baud_list_,
            [](const std::string& b) {
                return std::string("🧹 Writing otadata blank @ ") + OTADATA_OFFSET + " size " + OTADATA_SIZE +
                       " (baud " + shown_text(b) + ") ...";
            },
            [&](const std::string& b) { return write_slot_command(port_, b, OTADATA_OFFSET, blank.path()); },
            BaudRetry{"⚠️ otadata write failed at this baud, retrying lower...\n", 300ms}).has_value();
        if (!ok) die(StopReason::step_failed, "otadata write failed on all baud rates.");
    }

    void write_slot(const std::string& offset_hex) const {
        const bool ok = at_each_baud(
            run_, baud_list_,
            [&](const std::string& b) { return "⚡ Flashing @ " + offset_hex + " (baud " + shown_text(b) + ") ..."; },
            [&](const std::string& b) {
                // Checked inside the command builder, so the image is compared again before each
                // rate's attempt, not once per slot.
                ensure_image_unchanged(run_, fw_path_, image_);
                return write_slot_command(port_, b, offset_hex, fw_path_);
            },
            BaudRetry{"⚠️ Flash failed at this baud, retrying lower...\n", 500ms}).has_value();
        if (!ok) die(StopReason::step_failed, "Flashing failed for slot " + offset_hex + " on all baud rates.");
    }

    // `stay`: the chip is left waiting after it, for the start check.
    void verify_slot(const char* slot_name, const std::string& offset_hex, bool stay = false) const {
        // Verify runs once at the fixed verify_baud, with no fallback over the baud list; any
        // nonzero status ends the run.
        run_.write_item(std::string("🔍 Verifying ") + slot_name + " @ " + offset_hex + " (baud " +
             std::to_string(verify_baud) + ") ...");
        ensure_image_unchanged(run_, fw_path_, image_);
        EsptoolCommand verify = verify_command(port_, offset_hex, fw_path_);
        verify.stay_after = stay;
        if (run_esptool_command(run_, verify, /*silent=*/false).status != 0) {
            die(StopReason::verify_failed, std::string("Verify failed for ") + slot_name + ".");
        }
    }

private:
    Run& run_;
    std::vector<std::string> baud_list_;
    std::string port_;
    std::string fw_path_;
    const FirmwareImage& image_;
};

}  // namespace

void flash(Run& run, const FlashConfig& cfg, const std::optional<std::string>& firmware_override) {
    const std::string fw_path = resolve_firmware_path(run.place(), cfg, firmware_override);
    const FirmwareImage image = check_firmware_image(fw_path);
    check_esptool_available(run.place());
    const FoundDevice device = find_device(run);
    flash_found_device(run, cfg, fw_path, image, device);
}

void flash_found_device(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                        const FoundDevice& found) {
    // A copy, because the checks fill in what they learn, such as the flash size, while the
    // caller's value stays const.
    FoundDevice device = found;  // what the checks learn of it
    write_plan_lines(run, cfg, fw_path);
    const SecurityState security = check_before_erase(run, cfg, fw_path, image, device);
    // The state is handed to security_after_refusal only when the configuration asked for the
    // read; otherwise a refusal leads to a fresh read.
    const std::optional<SecurityState> read =
        configured_security_check(cfg) ? std::optional<SecurityState>(security) : std::nullopt;
    const bool boot_check = configured_boot_check(cfg);
    const FlashRun steps(run, baud_list_of(cfg), device.port, fw_path, image);

    // From the first erase to the last verify, however the run ends.
    const SleepInhibitor stay_awake;
    stop_if_interrupted();  // a signal may have cut the bus's wait short
    ensure_image_unchanged(run, fw_path, image);
    // The full erase comes before otadata and the slots; its callback runs only on a security
    // refusal, and always ends the run.
    if (configured_full_erase(cfg)) {
        erase_flash_keeping_boot(run, baud_list_of(cfg), device, [&] {
            security_after_refusal(run, device, fw_path, read);
            die(StopReason::device_secured,
                "esptool does not erase a controller with secure boot on, and this run asks for a full erase "
                "(erase_full=True). Nothing was written.");
        });
    }
    // A plain controller's esptool erases otadata; one that refuses is read
    // then, and a secure boot one that trusts the image takes the secure plan.
    if (security.secure_boot || !steps.erase_otadata()) {
        // The condition short-circuits: a secure boot controller never tries the erase, and a
        // plain one reaches here only after a security refusal, where security_after_refusal ends
        // the run unless secure boot is found.
        if (!security.secure_boot) security_after_refusal(run, device, fw_path, read);
        steps.write_otadata_blank();
    }
    steps.write_slot(APP0_OFFSET);
    steps.write_slot(APP1_OFFSET);
    steps.verify_slot("app0", APP0_OFFSET);
    // Only app1's verify leaves the chip waiting, since the start check follows it directly.
    steps.verify_slot("app1", APP1_OFFSET, /*stay=*/boot_check);
    // A last comparison after both verifies, before the slots are noted as verified in the record.
    ensure_image_unchanged(run, fw_path, image);
    run.record().note_slots_verified();
    if (boot_check) check_start_after_verify(run, device, image);
    write_success_lines(run);
}

void main(Run& run, const std::optional<std::string>& firmware_override,
          const std::vector<std::string>& command_line) {
    run.write_item("======================================");
    run.write_item("   Dorvane X USB Flash Tool");
    run.write_item("======================================\n");

    FlashConfig cfg = run.config();
    // Completed on a copy, so the run's own configuration stays as loaded.
    complete_baud_list(cfg);

    std::optional<std::string> chosen = firmware_override;
    // An override wins over the command line, and an empty first argument falls through to the
    // configured name.
    if (!chosen && !command_line.empty()) chosen = command_line.front();
    flash(run, cfg, chosen);
    // Nobody saw the outcome.
    stop_if_output_closed(run);
}

}  // namespace flash
