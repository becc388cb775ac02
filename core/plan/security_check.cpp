#include "plan/security_check.hpp"

#include "device/esp_chips.hpp"
#include "device/flash_layout.hpp"
#include "device/little_endian.hpp"
#include "device/secure_boot_signature.hpp"
#include "esptool/commands.hpp"
#include "explain/causes.hpp"
#include "esptool/runner.hpp"
#include "plan/run.hpp"
#include "plan/session_chain.hpp"
#include "platform/private_file.hpp"
#include "report/fatal_stop.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace flash {

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ESP32's ROM does not know GET_SECURITY_INFO: its eFuse words tell.
// The Dorvane X is an ESP32; a probe that named no chip is taken for one.
bool reads_efuse_words(const std::optional<std::string>& chip) { return !chip || *chip == "ESP32"; }

std::optional<SecurityState> security_from_answer(bool efuse_words, const DeviceInfo& info,
                                                  const std::vector<std::string>& lines, const std::string& words) {
    if (!efuse_words) return security_from_security_info(lines);
    if (words.size() < ESP32_EFUSE_WORDS_SIZE) return std::nullopt;
    // A revision not told is taken for one that heeds ABS_DONE_1: refusing
    // a plain controller is mended by a word, writing a secured one is not.
    Sha256Digest block2{};
    std::copy_n(words.begin() + ESP32_BLOCK2_OFFSET, block2.size(), block2.begin());
    return security_from_esp32_efuses(le32(words, 0), le32(words, 0x18), info.revision_major.value_or(3), block2);
}

struct SecurityRead {
    EsptoolAttempt answer;
    std::optional<SecurityState> state;  // none when the answer holds none
};

// One quiet read at the probe's rate, as the probe itself: nothing of it is
// shown unless it refuses the controller. `chained`: the first of the
// controller's chained sessions, at the chain's rate.
SecurityRead read_security_quietly(Run& run, const std::string& port, bool efuse_words, const DeviceInfo& known,
                                   SessionChain* chain, bool chained = false) {
    const PrivateFile file("dorvane-efuses");
    if (file.path().empty()) {
        die(StopReason::security_read_failed,
            "No private file for reading the controller's security state: " + file.error() + ".");
    }
    SecurityRead read;
    const EsptoolCommand command = chained ? chained_security_probe_command(port, chain->rate(), efuse_words, file.path())
                                           : security_probe_command(port, efuse_words, file.path());
    read.answer = run_in_chain(run, chain, command, /*last=*/false, /*silent=*/true);
    DeviceInfo info = known;
    if (!info.chip) info = parse_probe_output(read.answer.lines);
    // A read meant for another chip says nothing of this one.
    if (read.answer.status == 0 && reads_efuse_words(info.chip) == efuse_words) {
        read.state = security_from_answer(efuse_words, info, read.answer.lines, file_bytes(file.path()));
    }
    return read;
}

// The ESP32-S2 and later name each key block's purpose, not the digest it
// holds: one more quiet read, on secure boot controllers only, fetches the
// blocks themselves. Nothing where the tool does not know where they lie.
void read_key_digests(Run& run, const FoundDevice& device, SecurityState& state) {
    const EspChip* chip = device.info.chip ? chip_by_name(*device.info.chip) : nullptr;
    if (chip == nullptr || chip->key_blocks_address == 0 || state.key_purposes.empty()) return;
    const PrivateFile file("dorvane-key-blocks");
    if (file.path().empty()) return;
    const EsptoolAttempt read = run_in_chain(
        run, device.chain,
        dump_mem_command(device.port, std::to_string(probe_baud), hex_text(chip->key_blocks_address),
                         hex_text(KEY_BLOCKS_SIZE), file.path()),
        /*last=*/false, /*silent=*/true);
    if (read.status == 0) read_key_blocks(state, file_bytes(file.path()));
}

// The image chip id of the controller's chip; an ESP32's where the probe
// named none, whose bootloader tries the fewest signature blocks.
unsigned chip_id_of(const DeviceInfo& info) {
    const EspChip* chip = info.chip ? chip_by_name(*info.chip) : nullptr;
    return chip ? chip->chip_id : ESP32_CHIP_ID;
}

// Stops, with nothing written, when no block the bootloader tries holds an
// RSA signature of the image: it could start it by none.
void refuse_unless_signed(const std::vector<SignatureCheck>& blocks) {
    using Verdict = SignatureCheck::Verdict;
    const auto any = [&](Verdict verdict) {
        return std::find_if(blocks.begin(), blocks.end(), [&](const SignatureCheck& b) { return b.verdict == verdict; });
    };
    if (any(Verdict::rsa) != blocks.end()) return;
    if (any(Verdict::ecdsa) != blocks.end()) {
        die(StopReason::device_signature_unchecked,
            "This controller has secure boot on, and the image is signed with ECDSA, which this tool cannot check. "
            "Nothing was written.");
    }
    if (const auto damaged = any(Verdict::damaged); damaged != blocks.end()) {
        die(StopReason::device_secure_boot_unsigned,
            "This controller has secure boot on, and the image's secure boot signature is not valid: " +
                damaged->why + ". Nothing was written.");
    }
    die(StopReason::device_secure_boot_unsigned,
        "This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was "
        "written.");
}

}  // namespace

void refuse_secure_download_mode(Run& run, const FoundDevice& device) {
    if (!device.info.secure_download_mode) return;
    SecurityState sdm;
    sdm.secure_download_mode = true;
    run.record().note_security(sdm);
    die(StopReason::device_secure_download_mode,
        "This controller is in Secure Download Mode: its layout and security state cannot be read. Nothing was "
        "written.");
}

std::optional<FoundDevice> probe_reading_security(Run& run, const std::string& port, unsigned image_chip_id,
                                                  SessionChain* chain) {
    const bool efuse_words = image_chip_id == ESP32_CHIP_ID;
    SecurityRead read = read_security_quietly(run, port, efuse_words, DeviceInfo{}, chain, /*chained=*/chain != nullptr);
    FoundDevice device;
    device.port = port;
    device.chain = chain;
    device.info = parse_probe_output(read.answer.lines);
    // A chip that is not the image's fails the read meant for the image's,
    // but its connection lines name it, and the device checks refuse it.
    if (read.answer.status != 0 && !device.info.secure_download_mode && !device.info.chip) return std::nullopt;
    device.security = read.state;
    device.flash_size_asked = false;
    return device;
}

SecurityState check_security_before_erase(Run& run, const FoundDevice& device, const std::string& fw_path) {
    std::optional<SecurityState> read = device.security;
    if (!read) {
        const SecurityRead again =
            read_security_quietly(run, device.port, reads_efuse_words(device.info.chip), device.info, device.chain);
        read = again.state;
        if (!read) {
            const FailureCause* cause = find_failure_cause(again.answer.lines);
            die(StopReason::security_read_failed,
                "Reading the controller's security state failed: " +
                    std::string(cause ? cause->reason : "esptool's answer did not hold it") + ".");
        }
    }
    SecurityState state = *read;
    run.record().note_security(state);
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
        const std::vector<SignatureCheck> blocks =
            check_secure_boot_signatures(file_bytes(fw_path), signature_blocks_tried(chip_id_of(device.info)));
        refuse_unless_signed(blocks);
        if (state.secure_boot_v1) {
            die(StopReason::device_signature_unchecked,
                "This controller has secure boot v1 on, which takes images this tool does not make. Nothing was "
                "written.");
        }
        if (state.trusted_key_digests.empty()) read_key_digests(run, device, state);
        if (block_started_by(blocks, state.trusted_key_digests)) return state;
        if (block_started_by(blocks, state.revoked_key_digests)) {
            die(StopReason::device_secure_boot_untrusted,
                "This controller has secure boot on, and the image is signed by a key it has revoked. Nothing was "
                "written.");
        }
        if (state.trusted_key_digests.empty()) {
            die(StopReason::device_signature_unchecked,
                "This controller has secure boot on, and this tool cannot read which keys it trusts. Nothing was "
                "written.");
        }
        die(StopReason::device_secure_boot_untrusted,
            "This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was "
            "written.");
    }
    return state;
}

}  // namespace flash
