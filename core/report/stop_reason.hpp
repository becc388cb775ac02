#pragma once

namespace flash {

// Why a run ended by the fatal stop. The explanation of a failure is chosen
// by this, never by the wording of the message.
enum class StopReason {
    unspecified,
    firmware_missing,          // no image at the chosen or configured place
    firmware_unusable,         // not a file, unreadable, empty, or not an ESP image
    firmware_too_large,        // overlaps the second slot
    firmware_whole_flash,      // bootloader, partition table and application in one file
    firmware_not_application,  // a bootloader or a RAM-only program
    firmware_damaged,          // cut short or altered: would never boot
    firmware_changed,          // the file changed after it was checked
    utility_missing,           // esptool not found
    no_ports,                  // the system lists no serial port
    no_device,                 // no port answered the probe
    device_other_chip,         // the image is built for another chip
    device_other_revision,     // the image needs another chip revision
    device_flash_too_small,    // the second slot would not fit
    device_no_bootloader,      // erased or never programmed below the apps
    device_no_partition_table, // no valid table at 0x8000
    device_layout_mismatch,    // the table's slots or otadata do not take the image
    device_factory_app,        // a factory app would start instead of the written one
    device_flash_encrypted,    // flash encryption on: a plain image would read back as noise
    device_secure_boot_unsigned,  // secure boot on, the image without a valid signature
    device_signature_unchecked,   // secure boot on, the image signed in a way this tool cannot check
    device_secure_boot_untrusted, // secure boot on, the image signed by a key the chip does not trust
    device_secure_download_mode,  // the chip is in Secure Download Mode
    device_secured,            // esptool refused to erase: secure boot or flash encryption is on
    device_no_data_partition,  // per-device data, and the table has no partition of its name that holds it
    device_values_used_up,     // per-device data, and every row of the values file is taken
    layout_read_failed,        // the flash below the apps could not be read at any rate
    security_read_failed,      // the security state could not be read at any rate
    start_failed,              // the controller did not start the firmware
    start_restarting,          // it starts and restarts: a boot loop
    start_other_app,           // it started another firmware
    step_failed,               // an erase or a write failed at every rate
    verify_failed,             // a slot does not hold the image
    output_closed,             // standard output refused our progress
    set_refused,               // a flash set that cannot be written whole as it is
    set_signed_bootloader,     // a flash set whose bootloader is signed (a secure product)
    device_secured_for_set,    // secure boot or flash encryption on: its bootloader cannot be replaced
};
// A new reason goes last, with its row in the table of reasons.
inline constexpr StopReason LAST_STOP_REASON = StopReason::device_secured_for_set;

// How the words under a stop's message are found.
enum class StopTold {
    nothing,      // the message says it all
    by_words,     // the reason's own words, then what to do
    by_attempts,  // esptool's output in the failed attempts of the step
    by_context,   // words that depend on where the tool runs and what it found
};

// Everything the tool knows of one reason, in one row.
struct StopReasonFacts {
    StopReason reason;
    const char* name;      // as the code spells it ("verify_failed"), for records
    bool refusal;          // the tool itself turned the controller down before writing to it
    StopTold told;
    bool start_log;        // what the controller printed after its reset tells the details
    const char* words = nullptr;       // by_words: what happened and why it matters
    const char* what_to_do = nullptr;  // by_words: the next step
};

const StopReasonFacts& stop_reason_facts(StopReason reason);

// The reason's name as the code spells it ("verify_failed"), for records.
inline const char* stop_reason_name(StopReason reason) { return stop_reason_facts(reason).name; }

}  // namespace flash
