/*
 * Holds the plan's steps around the writes: the plan lines, the checks before any erase, the
 * handling of esptool's security refusal, the full erase that keeps the bootloader, the
 * image-change guard and the success lines. check_before_erase must run before any erase: it
 * records the device, refuses secure download mode, checks the image against the device, and reads
 * the security state and layout where configured. Layout reads and the full erase run in the
 * device's session chain, trying each rate of the baud list.
 */
#include "plan/plan_steps.hpp"

#include "device/device_info.hpp"
#include "device/flash_layout.hpp"
#include "esptool/commands.hpp"
#include "esptool/runner.hpp"
#include "explain/causes.hpp"
#include "plan/baud_fallback.hpp"
#include "plan/run.hpp"
#include "plan/security_check.hpp"
#include "plan/session_chain.hpp"
#include "plan/start_check.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"

namespace flash {

using namespace std::chrono_literals;

namespace {

// Causes on this side of the cable, or in esptool itself.
bool no_rate_mends(const FailureCause& cause) {
    return cause.name == "no_space" || cause.name == "permission" || cause.name == "old_esptool";
}

}  // namespace

void write_plan_lines(const Run& run, const FlashConfig& cfg, const std::string& fw_path, const std::string& plan_line) {
    run.write_item("📦 Target: " + configured_name(cfg) + "  Version: " + configured_version(cfg));
    run.write_item("📄 Firmware: " + shown_text(fw_path));
    run.write_item(std::string("🧠 Mode: DorvaneX OTA (otadata=") + OTADATA_OFFSET + ", app0=" + APP0_OFFSET +
               ", app1=" + APP1_OFFSET + ") erase_full=" + (configured_full_erase(cfg) ? "True" : "False"));
    if (!plan_line.empty()) run.write_item(plan_line);
    run.write_item("");
}

SecurityState check_before_erase(Run& run, const FlashConfig& cfg, const std::string& fw_path, const FirmwareImage& image,
                                 FoundDevice& device) {
    // Noted before any check, so the record holds the device even when a check ends the run.
    run.record().note_device(device.port, device.info, fw_path, image);
    // esptool's own checks come only at write time, after otadata is already gone.
    refuse_secure_download_mode(run, device);
    check_device(image, device.info, device.port);
    const std::vector<std::string> baud_list = baud_list_of(cfg);
    SecurityState security;
    if (configured_security_check(cfg)) security = check_security_before_erase(run, device, fw_path);
    // Without the boot check the layout is never read, and the security state is returned as read,
    // or default-constructed when no read was asked for.
    if (!configured_boot_check(cfg)) return security;
    // A first session that read the security state did not learn the
    // flash's size: the layout read asks for it.
    const bool size_unknown = !device.flash_size_asked && !device.info.flash_mb;
    // The callback reads the range check_layout_before_erase asks for into its file, then either
    // returns or ends the run; it never reports a failure back.
    device.partitions = check_layout_before_erase(device, image, [&](std::uint32_t address, std::uint32_t size, const std::string& file) {
        const FailureCause* cause = nullptr;
        const auto read = at_each_baud(
            run, baud_list,
            [&](const std::string& b) {
                return "🔎 Reading the controller's layout @ " + hex_text(address) + " size " + hex_text(size) +
                       " (baud " + shown_text(b) + ") ...";
            },
            [&](const std::string& b) {
                EsptoolCommand command = read_flash_command(device.port, b, hex_text(address), hex_text(size), file);
                command.detect_flash_size = size_unknown;
                return command;
            },
            BaudRetry{"⚠️ Layout read failed at this baud, retrying lower...\n", 300ms},
            [&](const EsptoolAttempt& failed) {
                cause = find_failure_cause(failed.lines);
                // The cause variable keeps the last cause seen for the message below; only the
                // causes no_rate_mends names make the predicate true.
                return cause != nullptr && no_rate_mends(*cause);
            },
            [&](const EsptoolCommand& c) { return run_in_chain(run, device.chain, c, /*last=*/false, /*silent=*/false); });
        if (read) {
            if (size_unknown) device.info.flash_mb = read->facts.device.flash_mb;
            return;
        }
        // Named by what esptool said, where it said something known.
        if (cause) die(StopReason::layout_read_failed, "Reading the controller's layout failed: " + std::string(cause->reason) + ".");
        die(StopReason::layout_read_failed, "Reading the controller's layout failed on all baud rates.");
    });
    // Once the read learned the size, the device is noted and checked again, since the first
    // check_device ran without it.
    if (size_unknown && device.info.flash_mb) {
        run.record().note_device(device.port, device.info, fw_path, image);
        check_device(image, device.info, device.port);
    }
    return security;
}

// Matches esptool's wording line by line; any other failure counts as no refusal.
bool refused_for_security(const EsptoolAttempt& attempt) {
    for (const std::string& line : attempt.lines) {
        if (line.find("Active security features detected") != std::string::npos) return true;
    }
    return false;
}

void stop_as_secured() {
    die(StopReason::device_secured,
        "esptool refused to erase this controller: secure boot or flash encryption is on. Nothing was written.");
}

SecurityState security_after_refusal(Run& run, const FoundDevice& device, const std::string& fw_path,
                                     const std::optional<SecurityState>& read) {
    if (read) {
        // A read that found no secure boot cannot explain the refusal, so the run stops as
        // secured; one that found it is returned unchanged.
        if (!read->secure_boot) stop_as_secured();  // esptool saw what the read did not
        return *read;
    }
    // Without an earlier read the state is read now, after the refusal.
    run.write_item("🔒 esptool does not erase a controller with secure boot or flash encryption on: reading its security "
               "state ...");
    const SecurityState state = check_security_before_erase(run, device, fw_path);
    if (!state.secure_boot) stop_as_secured();
    return state;
}

void erase_flash_keeping_boot(Run& run, const std::vector<std::string>& baud_list, const FoundDevice& device,
                              const std::function<void()>& refused) {
    std::optional<unsigned> flash_mb = device.info.flash_mb;
    // A first session that read the security state did not ask for it.
    if (!baud_list.empty() && !flash_mb && !device.flash_size_asked) {
        flash_mb = parse_probe_output(run_in_chain(run, device.chain, probe_command(device.port), /*last=*/false,
                                                   /*silent=*/true).lines).flash_mb;
    }
    // Without its size the end is unknown, and erase_flash would take the
    // bootloader with it.
    if (!baud_list.empty() && !flash_mb) {
        die(StopReason::step_failed,
            "Cannot erase the full flash: esptool did not say how large the controller's flash is. Nothing was written.");
    }
    // Megabytes become bytes by a 20-bit shift: 4 gives 4194304. With an empty baud list the
    // checks above are skipped and the size may be 0.
    const std::uint64_t flash_bytes = static_cast<std::uint64_t>(flash_mb.value_or(0)) << 20;
    bool secured = false;
    const bool ok = at_each_baud(
        run, baud_list, [](const std::string& b) { return "🧽 Erasing FULL flash @ baud " + shown_text(b) + " ..."; },
        [&](const std::string& b) { return erase_to_end_command(device.port, b, FULL_ERASE_START, flash_bytes); },
        std::nullopt, [&](const EsptoolAttempt& failed) { return secured = refused_for_security(failed); },
        [&](const EsptoolCommand& c) { return run_in_chain(run, device.chain, c, /*last=*/false, /*silent=*/false); })
        .has_value();
    // On a security refusal the caller's callback runs first; stop_as_secured follows in case it
    // returns.
    if (!ok && secured) {
        refused();
        stop_as_secured();
    }
    if (!ok) die(StopReason::step_failed, "Erase failed on all baud rates.");
}

void ensure_image_unchanged(const Run& run, const std::string& fw_path, const FirmwareImage& image) {
    ensure_firmware_unchanged(fw_path, image, run.record().device_step_started());
}

void write_success_lines(const Run& run) {
    run.write_item("\n✅ Flash successful (both slots written + verified).");
    run.write_item("🔌 Unplug USB, wait 5–10s, plug back in.\n");
}

}  // namespace flash
