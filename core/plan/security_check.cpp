#include "plan/security_check.hpp"

#include "device/secure_boot_signature.hpp"
#include "esptool/commands.hpp"
#include "esptool/run_record.hpp"
#include "plan/baud_fallback.hpp"
#include "platform/private_file.hpp"
#include "report/fatal_stop.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

namespace flash {

using namespace std::chrono_literals;

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<SecurityState> read_state(const FoundDevice& device, const std::vector<std::string>& baud_list) {
    const auto announce = [](const std::string& b) {
        return "🔐 Reading the controller's security state (baud " + shown_text(b) + ") ...";
    };
    const BaudRetry retry{"⚠️ Security state read failed at this baud, retrying lower...\n", 300ms};
    // The ESP32's ROM does not know GET_SECURITY_INFO: its eFuse words tell.
    // The Dorvane X is an ESP32; a probe that named no chip is taken for one.
    if (!device.info.chip || *device.info.chip == "ESP32") {
        const PrivateFile file("dorvane-efuses");
        if (file.path().empty()) {
            die(StopReason::security_read_failed,
                "No private file for reading the controller's security state: " + file.error() + ".");
        }
        const auto read = at_each_baud(
            baud_list, announce,
            [&](const std::string& b) {
                return dump_mem_command(device.port, b, hex_text(ESP32_EFUSE_WORDS_ADDRESS),
                                        hex_text(ESP32_EFUSE_WORDS_SIZE), file.path());
            },
            retry);
        const std::string words = read ? file_bytes(file.path()) : std::string();
        if (words.size() < ESP32_EFUSE_WORDS_SIZE) return std::nullopt;
        Sha256Digest block2{};
        std::copy_n(words.begin() + ESP32_BLOCK2_OFFSET, block2.size(), block2.begin());
        return security_from_esp32_efuses(le32(words, 0), le32(words, 0x18), device.info.revision_major.value_or(0),
                                          block2);
    }
    const auto read = at_each_baud(
        baud_list, announce, [&](const std::string& b) { return security_info_command(device.port, b); }, retry);
    if (!read) return std::nullopt;
    return security_from_security_info(read->lines);
}

}  // namespace

void refuse_secure_download_mode(const FoundDevice& device) {
    if (!device.info.secure_download_mode) return;
    SecurityState sdm;
    sdm.secure_download_mode = true;
    current_run_record().note_security(sdm);
    die(StopReason::device_secure_download_mode,
        "This controller is in Secure Download Mode: its layout and security state cannot be read. Nothing was "
        "written.");
}

SecurityState check_security_before_erase(const FoundDevice& device, const std::string& fw_path,
                                          const std::vector<std::string>& baud_list) {
    const std::optional<SecurityState> read = read_state(device, baud_list);
    if (!read) die(StopReason::security_read_failed, "Reading the controller's security state failed on all baud rates.");
    const SecurityState& state = *read;
    current_run_record().note_security(state);
    if (state.secure_download_mode) {
        die(StopReason::device_secure_download_mode,
            "This controller is in Secure Download Mode: its layout and security state cannot be read. Nothing was "
            "written.");
    }
    if (state.flash_encryption) {
        die(StopReason::device_flash_encrypted,
            "This controller has flash encryption on: this tool writes plain images only, which it cannot start. "
            "Nothing was written.");
    }
    if (state.secure_boot) {
        const SignatureCheck signature = check_secure_boot_signature(file_bytes(fw_path));
        switch (signature.verdict) {
            case SignatureCheck::Verdict::unsigned_image:
                die(StopReason::device_secure_boot_unsigned,
                    "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing "
                    "was written.");
            case SignatureCheck::Verdict::damaged:
                die(StopReason::device_secure_boot_unsigned,
                    "This controller has secure boot on, and the image's secure boot signature is not valid: " +
                        signature.why + ". Nothing was written.");
            case SignatureCheck::Verdict::ecdsa:
                die(StopReason::device_signature_unchecked,
                    "This controller has secure boot on, and the image is signed with ECDSA, which this tool cannot "
                    "check. Nothing was written.");
            case SignatureCheck::Verdict::rsa:
                break;
        }
        if (state.secure_boot_v1) {
            die(StopReason::device_signature_unchecked,
                "This controller has secure boot v1 on, which takes images this tool does not make. Nothing was "
                "written.");
        }
        if (state.trusted_key_digests.empty()) {
            die(StopReason::device_signature_unchecked,
                "This controller has secure boot on, and this tool cannot read which keys it trusts. Nothing was "
                "written.");
        }
        const auto& trusted = state.trusted_key_digests;
        if (std::find(trusted.begin(), trusted.end(), signature.key_digest) == trusted.end()) {
            die(StopReason::device_secure_boot_untrusted,
                "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was "
                "written.");
        }
    }
    return state;
}

}  // namespace flash
