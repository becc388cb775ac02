#include "report/stop_reason.hpp"

#include <cstddef>
#include <iterator>

namespace flash {

namespace {

// Words that two reasons share.
constexpr const char* NO_START_UP_CODE =
    "The controller's flash holds no start-up code the firmware could run on. Nothing was erased or written.";
constexpr const char* NO_START_UP_CODE_TODO =
    "Flash the full factory image (bootloader, partition table and app) first, then this update.";

constexpr const char* NOT_THE_LAYOUT =
    "The controller's partition table is not the Dorvane X layout, so the firmware would not start from where "
    "it is written. Nothing was erased or written.";
constexpr const char* NOT_THE_LAYOUT_TODO =
    "Flash the full factory image for this controller first, then this update.";

constexpr const char* NOT_SIGNED =
    "A controller with secure boot starts only images signed with a key it trusts; it would refuse this one "
    "and not start. Nothing was erased or written.";
constexpr const char* NOT_SIGNED_TODO =
    "Ask for the image signed with this product's key; holding the key, sign it (espsecure sign-data "
    "--version 2 --keyfile KEY.pem --output signed.bin firmware.bin) and flash the signed image.";

// One row per reason, in the enum's order: reason, name, refusal, how it is
// told, start log, then for a stop told by its words: what happened and why
// it matters (the message says only what), and what to do.
constexpr StopReasonFacts STOP_REASONS[] = {
    {StopReason::unspecified, "unspecified", false, StopTold::nothing, false},
    {StopReason::firmware_missing, "firmware_missing", false, StopTold::nothing, false},
    {StopReason::firmware_unusable, "firmware_unusable", false, StopTold::nothing, false},
    {StopReason::firmware_too_large, "firmware_too_large", false, StopTold::by_words, false,
     "The file is larger than an application slot of the controller.",
     "Ask for the firmware for this controller."},
    {StopReason::firmware_whole_flash, "firmware_whole_flash", false, StopTold::by_words, false,
     "The file holds a whole flash (bootloader, partition table and application), which does not belong in an "
     "application slot.",
     "Ask for the application .bin, not the merged or factory one."},
    {StopReason::firmware_not_application, "firmware_not_application", false, StopTold::by_words, false,
     "The file is a bootloader or a program that runs from RAM, not an application.",
     "Ask for the application .bin of the firmware."},
    {StopReason::firmware_damaged, "firmware_damaged", false, StopTold::by_words, false,
     "The file was cut short or altered on its way: the controller would not start from it.",
     "Get the file again: a download that was cut short gives this."},
    {StopReason::firmware_changed, "firmware_changed", false, StopTold::by_words, false,
     "The firmware file was changed or replaced after it was checked, so the tool stopped rather than write "
     "bytes it had not checked.",
     "Leave the file alone until the run ends (a download or sync still writing it gives this), then flash "
     "again."},
    {StopReason::utility_missing, "utility_missing", false, StopTold::by_context, false},
    {StopReason::no_ports, "no_ports", false, StopTold::by_context, false},
    {StopReason::no_device, "no_device", false, StopTold::by_attempts, false},
    {StopReason::device_other_chip, "device_other_chip", true, StopTold::by_words, false,
     "The firmware is built for another chip than the controller's. Nothing was written.",
     "Ask for the firmware for this controller."},
    {StopReason::device_other_revision, "device_other_revision", true, StopTold::by_words, false,
     "The firmware needs another revision of the controller's chip. Nothing was written.",
     "Ask for the firmware for this controller."},
    {StopReason::device_flash_too_small, "device_flash_too_small", true, StopTold::by_words, false,
     "The controller's flash is too small for this firmware in both slots. Nothing was written.",
     "Ask for the firmware for this controller."},
    {StopReason::device_no_bootloader, "device_no_bootloader", true, StopTold::by_words, false,
     NO_START_UP_CODE, NO_START_UP_CODE_TODO},
    {StopReason::device_no_partition_table, "device_no_partition_table", true, StopTold::by_words, false,
     NO_START_UP_CODE, NO_START_UP_CODE_TODO},
    {StopReason::device_layout_mismatch, "device_layout_mismatch", true, StopTold::by_words, false,
     NOT_THE_LAYOUT, NOT_THE_LAYOUT_TODO},
    {StopReason::device_factory_app, "device_factory_app", true, StopTold::by_words, false,
     NOT_THE_LAYOUT, NOT_THE_LAYOUT_TODO},
    {StopReason::device_flash_encrypted, "device_flash_encrypted", true, StopTold::by_words, false,
     "A controller with flash encryption starts only images written encrypted with its own key; a plain image "
     "would read back as noise and it would restart again and again. Nothing was erased or written.",
     "Flash it with the product's own secured production process (espsecure and esptool --encrypt), or use a "
     "controller without flash encryption."},
    {StopReason::device_secure_boot_unsigned, "device_secure_boot_unsigned", true, StopTold::by_words, false,
     NOT_SIGNED, NOT_SIGNED_TODO},
    {StopReason::device_signature_unchecked, "device_signature_unchecked", true, StopTold::by_words, false,
     NOT_SIGNED, NOT_SIGNED_TODO},
    {StopReason::device_secure_boot_untrusted, "device_secure_boot_untrusted", true, StopTold::by_words, false,
     "A controller with secure boot starts only images signed with a key it trusts, and the key that signed "
     "this image is not one of them. Nothing was erased or written.",
     "Ask for the image signed with this product's key, or sign it with the product's own secure boot key."},
    {StopReason::device_secure_download_mode, "device_secure_download_mode", true, StopTold::by_words, false,
     "In Secure Download Mode the controller answers only a few of esptool's commands: its layout and security "
     "state cannot be read, so nothing was erased or written.",
     "Flash it with the product's secured production process."},
    {StopReason::device_secured, "device_secured", true, StopTold::by_words, false,
     "esptool erases nothing on a controller whose secure boot or flash encryption is on, and the tool could "
     "not write this one the way it takes an image. Nothing was written.",
     "Where the run asked for a full erase (erase_full=True), ask for the package without one; otherwise flash "
     "the controller with the product's secured production process."},
    {StopReason::device_no_data_partition, "device_no_data_partition", true, StopTold::by_words, false,
     "The controller's partition table has no room for its own data where the template says. Nothing was "
     "erased or written.",
     "Flash the full factory image, whose table has that partition, or name the partition that holds it "
     "(--device-partition)."},
    {StopReason::device_values_used_up, "device_values_used_up", true, StopTold::by_words, false,
     "Every row of the device values file is taken: this controller would leave without its own data. Nothing "
     "was erased or written.",
     "Add rows for further controllers, then start the station again."},
    {StopReason::layout_read_failed, "layout_read_failed", false, StopTold::by_attempts, false},
    {StopReason::security_read_failed, "security_read_failed", false, StopTold::by_attempts, false},
    {StopReason::start_failed, "start_failed", false, StopTold::by_words, true,
     "Both slots hold the firmware, but the controller did not start it.",
     "Flash the full factory image for this controller, or ask for the firmware that fits it."},
    {StopReason::start_restarting, "start_restarting", false, StopTold::by_words, true,
     "The controller starts the firmware and restarts, again and again.",
     "Flashing again will not help: send the start-up log in the details to the firmware's makers."},
    {StopReason::start_other_app, "start_other_app", false, StopTold::by_words, true,
     "The controller started another firmware than the one written.",
     "Flash the full factory image for this controller first, then this update."},
    {StopReason::step_failed, "step_failed", false, StopTold::by_attempts, false},
    {StopReason::verify_failed, "verify_failed", false, StopTold::by_attempts, false},
    {StopReason::output_closed, "output_closed", false, StopTold::nothing, false},
    {StopReason::set_refused, "set_refused", true, StopTold::by_words, false,
     "The set is not the product's whole flash as this tool can write it. Nothing was written.",
     "Build it again (idf.py build) and give the build folder, its flasher_args.json, or the image esptool "
     "merge-bin makes of it."},
    {StopReason::set_signed_bootloader, "set_signed_bootloader", true, StopTold::by_words, false,
     "A signed bootloader turns secure boot on at its first start, for good; this tool does not provision "
     "secure products yet. Nothing was written.",
     "Provision them with the product's own secured process, or give a set built without secure boot."},
    {StopReason::device_secured_for_set, "device_secured_for_set", true, StopTold::by_words, false,
     "A controller with secure boot or flash encryption on starts only a bootloader made for it; a plain one "
     "would leave it unable to start. Nothing was erased or written.",
     "Give it an app update (the application .bin, signed where secure boot is on) instead of the whole set."},
};

constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(STOP_REASONS); ++i) {
        if (STOP_REASONS[i].reason != static_cast<StopReason>(i)) return false;
        if ((STOP_REASONS[i].told == StopTold::by_words) != (STOP_REASONS[i].words != nullptr)) return false;
    }
    return STOP_REASONS[std::size(STOP_REASONS) - 1].reason == LAST_STOP_REASON;
}
static_assert(in_order(), "one row per reason, in the order of the enum; words exactly for by_words");

}  // namespace

const StopReasonFacts& stop_reason_facts(StopReason reason) {
    const auto at = static_cast<std::size_t>(reason);
    return at < std::size(STOP_REASONS) ? STOP_REASONS[at] : STOP_REASONS[0];
}

}  // namespace flash
