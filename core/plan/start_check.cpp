/*
 * Checks a controller's flash at two points around a write, and ends the run by the fatal stop
 * when a check fails. The first check reads the boot region into a private file and hands it to
 * the boot layout check, turning any layout fault into its matching stop reason. The second
 * watches the serial port after reset and judges the start-up log each time bytes come, as not yet
 * final. Once the watch ends, it echoes the log to standard output, records it in the run record
 * and judges the whole log again as final. That verdict is recorded and reported.
 */
#include "plan/start_check.hpp"

#include "device/boot_layout.hpp"
#include "device/start_log.hpp"
#include "esptool/run_record.hpp"
#include "plan/run.hpp"
#include "platform/private_file.hpp"
#include "platform/serial_watch.hpp"
#include "platform/write_all.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"
#include "report/tenths_text.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;
// How long it may take to reach app_main, and how long it is watched after
// that for a crash or a second banner, whenever app_main came.
constexpr auto REACH_MAIN = std::chrono::seconds(8);
constexpr auto SETTLE = std::chrono::seconds(2);

// Maps each layout fault to its own stop reason. `none` falls through to `unspecified`, which
// callers do not reach, because they die only on a fault.
StopReason reason_of(LayoutFault fault) {
    switch (fault) {
        case LayoutFault::no_bootloader:
            return StopReason::device_no_bootloader;
        case LayoutFault::no_partition_table:
            return StopReason::device_no_partition_table;
        case LayoutFault::wrong_layout:
            return StopReason::device_layout_mismatch;
        case LayoutFault::factory_app:
            return StopReason::device_factory_app;
        case LayoutFault::none:
            break;
    }
    return StopReason::unspecified;
}

// `text` as the end of a sentence: one full stop, not two.
std::string ended(const std::string& text) { return text.ends_with('.') ? text : text + "."; }

// The time since reset as text for the "Started" message.
std::string seconds(Clock::duration elapsed) { return tenths_text(elapsed); }

}  // namespace

std::vector<Partition> check_layout_before_erase(const FoundDevice& device, const FirmwareImage& image,
                               const std::function<void(std::uint32_t, std::uint32_t, const std::string&)>& read_flash_to) {
    // The Dorvane X is an ESP32; a probe that named no chip is taken for one.
    const EspChip* chip = device.info.chip ? chip_by_name(*device.info.chip) : nullptr;
    // An unknown chip, whether the probe gave no name or `chip_by_name` found none for it, falls
    // back to the ESP32's read.
    const LayoutRead read = layout_read_for(chip != nullptr ? *chip : *chip_by_name("ESP32"));
    const PrivateFile file("dorvane-layout");
    // An empty path means no private file could be made, so there is nowhere to read the flash
    // into.
    if (file.path().empty()) {
        die(StopReason::layout_read_failed, "No private file for reading the controller's layout: " + file.error() + ".");
    }
    // The read fills the file, and the whole file is then taken back as raw bytes, since binary
    // mode and `istreambuf_iterator` keep every byte.
    read_flash_to(read.address, read.size, file.path());
    std::ifstream in(file.path(), std::ios::binary);
    const std::string flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image's size goes along so the layout is judged against what the plan writes.
    const LayoutCheck check = check_boot_layout(flash, read, image.size);
    if (check.fault != LayoutFault::none) die(reason_of(check.fault), check.message);
    // The partitions are as the device's own table lists them.
    return check.partitions;
}

void check_start_after_verify(Run& run, const FoundDevice& device, const FirmwareImage& image, std::uint32_t app0_offset) {
    run.write_item("🚀 Checking that it starts (reset, 115200 baud) ...");
    // An image without a description is compared with an empty `AppDescription`.
    const AppDescription expected = image.description.value_or(AppDescription{});
    // Kept so the watch can find the port again by its USB identity if it comes back under another
    // name after the reset.
    const std::string identity = usb_identity(port_info_of(run.environment().list_ports, device.port));
    const auto began = Clock::now();
    std::optional<Clock::time_point> main_seen;
    // The watch lasts at most REACH_MAIN + SETTLE, 10 s. It ends earlier once the callback returns
    // true.
    const SerialWatch watch = watch_serial_port(
        device.port, REACH_MAIN + SETTLE,
        [&](std::string_view bytes) {
            // Any verdict other than unconfirmed, for example a crash or another app, ends the
            // watch at once.
            const StartJudgement now = judge_start_log(bytes, expected, app0_offset, false);
            if (now.verdict != StartVerdict::unconfirmed) return true;  // decided against it
            // Only the first time app_main is seen is kept. It times the settle period and the
            // reported start.
            if (!main_seen && now.reached_main) main_seen = Clock::now();
            // Without app_main, the watch gives up 8 s after it began.
            if (!main_seen) return Clock::now() - began >= REACH_MAIN;
            // With app_main seen at 3 s, the watch ends at 5 s.
            return Clock::now() - *main_seen >= SETTLE;
        },
        [&] { return port_with_identity(run.environment().list_ports, identity, device.port); });
    // What it printed goes where esptool's output goes, escaped.
    std::string shown;
    for (const auto& line : start_log_lines(watch.bytes)) shown += shown_text(line) + "\n";
    write_all(STDOUT_FILENO, shown);
    RunRecord& record = run.record();
    record.note_start_log(start_log_lines(watch.bytes));

    // A port that never opened is reported as unconfirmed, not as a failure, and the run goes on.
    if (!watch.opened) {
        record.note_start_verdict("unconfirmed");
        run.write_item("⚠️ Could not confirm that it started: " + shown_text(device.port) + " could not be opened (" +
                   watch.error + ").");
        return;
    }
    // Judged again as final, over everything the watch collected.
    const StartJudgement judgement = judge_start_log(watch.bytes, expected, app0_offset, true);
    // Both did_not_start and keeps_restarting are recorded as "did not start". Only the message
    // tells them apart.
    record.note_start_verdict(judgement.verdict == StartVerdict::started       ? "started"
                              : judgement.verdict == StartVerdict::unconfirmed ? "unconfirmed"
                              : judgement.verdict == StartVerdict::other_app   ? "another firmware"
                                                                               : "did not start");
    switch (judgement.verdict) {
        case StartVerdict::started:
            run.write_item("✅ Started: " + shown_text(judgement.project) + " " + shown_text(judgement.version) +
                       " from app0 (" + seconds((main_seen ? *main_seen : Clock::now()) - began) + " s after reset).");
            return;
        case StartVerdict::unconfirmed:
            // An empty last line means nothing printable came at all.
            if (judgement.last_line.empty()) {
                run.write_item("⚠️ Could not confirm that it started: it printed no start-up log.");
            } else {
                run.write_item("⚠️ Could not confirm that it started: it did not reach app_main(); the last line it printed: " +
                           shown_text(judgement.last_line));
            }
            return;
        case StartVerdict::did_not_start:
            die(StopReason::start_failed, "It did not start: " + ended(shown_text(judgement.reason)));
        case StartVerdict::keeps_restarting:
            die(StopReason::start_restarting, "It keeps restarting: " + ended(shown_text(judgement.reason)));
        case StartVerdict::other_app: {
            // Only the build differs: the digests tell them apart.
            const bool by_build = !judgement.elf_sha_printed.empty();
            const std::string printed =
                by_build ? " (ELF SHA-256 " + shown_text(judgement.elf_sha_printed) + "...)" : std::string();
            const std::string wanted =
                by_build ? " (ELF SHA-256 " + expected.elf_sha256_hex().substr(0, judgement.elf_sha_printed.size()) + "...)"
                         : std::string();
            die(StopReason::start_other_app, "It started another firmware: " + shown_text(judgement.reason) + printed +
                                                 ", not " + shown_text(expected.project) + " " +
                                                 shown_text(expected.version) + wanted + ".");
        }
    }
}

}  // namespace flash
