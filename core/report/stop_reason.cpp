#include "report/stop_reason.hpp"

namespace flash {

const char* stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::unspecified:
            return "unspecified";
        case StopReason::firmware_missing:
            return "firmware_missing";
        case StopReason::firmware_unusable:
            return "firmware_unusable";
        case StopReason::firmware_too_large:
            return "firmware_too_large";
        case StopReason::firmware_whole_flash:
            return "firmware_whole_flash";
        case StopReason::firmware_not_application:
            return "firmware_not_application";
        case StopReason::firmware_damaged:
            return "firmware_damaged";
        case StopReason::firmware_changed:
            return "firmware_changed";
        case StopReason::utility_missing:
            return "utility_missing";
        case StopReason::no_ports:
            return "no_ports";
        case StopReason::no_device:
            return "no_device";
        case StopReason::device_other_chip:
            return "device_other_chip";
        case StopReason::device_other_revision:
            return "device_other_revision";
        case StopReason::device_flash_too_small:
            return "device_flash_too_small";
        case StopReason::device_no_bootloader:
            return "device_no_bootloader";
        case StopReason::device_no_partition_table:
            return "device_no_partition_table";
        case StopReason::device_layout_mismatch:
            return "device_layout_mismatch";
        case StopReason::device_factory_app:
            return "device_factory_app";
        case StopReason::layout_read_failed:
            return "layout_read_failed";
        case StopReason::device_flash_encrypted:
            return "device_flash_encrypted";
        case StopReason::device_secure_boot_unsigned:
            return "device_secure_boot_unsigned";
        case StopReason::device_signature_unchecked:
            return "device_signature_unchecked";
        case StopReason::device_secure_boot_untrusted:
            return "device_secure_boot_untrusted";
        case StopReason::device_secure_download_mode:
            return "device_secure_download_mode";
        case StopReason::device_no_data_partition:
            return "device_no_data_partition";
        case StopReason::device_values_used_up:
            return "device_values_used_up";
        case StopReason::device_secured:
            return "device_secured";
        case StopReason::security_read_failed:
            return "security_read_failed";
        case StopReason::start_failed:
            return "start_failed";
        case StopReason::start_restarting:
            return "start_restarting";
        case StopReason::start_other_app:
            return "start_other_app";
        case StopReason::step_failed:
            return "step_failed";
        case StopReason::verify_failed:
            return "verify_failed";
        case StopReason::output_closed:
            return "output_closed";
        case StopReason::set_refused:
            return "set_refused";
        case StopReason::set_signed_bootloader:
            return "set_signed_bootloader";
        case StopReason::device_secured_for_set:
            return "device_secured_for_set";
    }
    return "unspecified";
}

}  // namespace flash
