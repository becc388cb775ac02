/*
 * Builds one esptool session from a checked flash set and runs the checks that come before
 * anything is written. The constructor makes a private copy of each file, writes the app into both
 * OTA slots, and adds blank otadata when the set has none. It then sorts the regions by address
 * and hooks prepare into the session. prepare receives the found device and prints the plan. It
 * then stops on a wrong chip, a device the app's checks reject, Secure Download Mode, flash
 * encryption, secure boot or too little flash. Finally it reads what the device held and gives the
 * device the set's partitions.
 */
#include "plan/provision_plan.hpp"

#include "device/device_info.hpp"
#include "plan/run.hpp"
#include "plan/security_check.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"

#include <algorithm>

namespace flash {

namespace {

// "bootloader, partition-table, otadata, app0 and app1"
std::string names_of(const std::vector<std::string>& names) {
    // Joins names as a phrase: {"a"} gives "a", {"a","b"} gives "a and b", {"a","b","c"} gives "a,
    // b and c", and none gives "".
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// An empty setting leaves the image header's own value in force, and the plan says so.
std::string setting_or_header(const std::string& setting) { return setting.empty() ? "as its header says" : setting; }

[[noreturn]] void refuse_secured(const char* feature) {
    die(StopReason::device_secured_for_set,
        std::string("This controller has ") + feature +
            " on: its bootloader cannot be replaced by a plain one, so it takes an app update, not a whole flash "
            "set. Nothing was written.");
}

}  // namespace

SetProvision::SetProvision(const FlashConfig& cfg, const CheckedSet& set, std::string data_name)
    : cfg_(cfg), set_(set), data_name_(std::move(data_name)) {
    session_.source = set.set.source;
    session_.app0_offset = set.app0.offset;
    session_.flash_mode = set.set.settings.mode;
    session_.flash_freq = set.set.settings.freq;
    session_.flash_size = set.set.settings.size;
    for (const SetFile& file : set.set.files) {
        // esptool reads this copy's path, never the set's own file. A copy that cannot be made
        // ends the run.
        const std::string path = private_copy(file.role, file.bytes);
        if (file.role == APP_ROLE) {
            app_path_ = path;
            // The app is listed twice with the same path, so both OTA slots get the same bytes.
            session_.regions.push_back({"app0", set.app0.offset, path});
            session_.regions.push_back({"app1", set.app1.offset, path});
        } else {
            session_.regions.push_back({file.role, file.offset, path});
        }
    }
    // Blank, as an erase leaves it, where the set brings none: the bootloader starts ota_0.
    if (!set.set.file(OTADATA_ROLE)) {
        // Fills otadata.size bytes with 0xFF: an 8192-byte otadata region gets 8192 0xFF bytes.
        session_.regions.push_back({OTADATA_ROLE, set.otadata.offset, private_copy(OTADATA_ROLE, std::string(set.otadata.size, '\xFF'))});
    }
    // The regions, and the plan's list of names built from them, follow flash order.
    std::sort(session_.regions.begin(), session_.regions.end(),
              [](const WriteRegion& a, const WriteRegion& b) { return a.address < b.address; });
    // The hook captures `this`, so the SetProvision must outlive every use of the session; copying
    // is deleted for that reason.
    session_.prepare = [this](Run& run, FoundDevice& device) { prepare(run, device); };
}

std::string SetProvision::private_copy(const std::string& role, const std::string& bytes) {
    // Each copy object is owned here and lives as long as the SetProvision. unique_ptr keeps it at
    // one address while copies_ grows.
    copies_.push_back(std::make_unique<PrivateFile>("dorvane-set", bytes));
    // An empty path means the copy failed; the copy's error() text goes into the stop.
    if (copies_.back()->path().empty()) {
        die(StopReason::unspecified, "No private file for the set's " + shown_text(role) + ": " + copies_.back()->error() + ".");
    }
    return copies_.back()->path();
}

void SetProvision::prepare(Run& run, FoundDevice& device) {
    const FlashSet& set = set_.set;
    const std::string chip(set_.chip->name);
    std::vector<std::string> names;
    for (const WriteRegion& region : session_.regions) names.push_back(region.name);
    if (!data_name_.empty()) {
        // The device data's partition, in address order among the rest.
        const auto data = std::find_if(set_.partitions.begin(), set_.partitions.end(), [&](const Partition& p) { return p.label == data_name_; });
        std::size_t at = 0;
        while (data != set_.partitions.end() && at < session_.regions.size() && session_.regions[at].address < data->offset) ++at;
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), data_name_);
    }
    run.write_item("📦 Target: " + configured_name(cfg_) + "  Version: " + configured_version(cfg_));
    run.write_item("📄 Flash set: " + shown_text(set.source));
    run.write_item("🧠 Mode: whole flash for " + chip + " (flash mode " + setting_or_header(set.settings.mode) + ", frequency " +
               setting_or_header(set.settings.freq) + ", size " + setting_or_header(set.settings.size) + ") erase_full=" +
               (configured_full_erase(cfg_) ? "True" : "False"));
    for (const SetFile& file : set.files) {
        run.write_item("   " + shown_text(file.role) + " @ " + hex_text(file.offset) + ": " + shown_text(file.name) + ", " +
                   std::to_string(file.bytes.size()) + " bytes, SHA-256 " + hex_digits(sha256(file.bytes)));
    }
    run.write_item("🧩 Set SHA-256: " + hex_digits(set_.digest));
    run.write_item("🚄 Plan: one esptool session; esptool checks the hash of " + names_of(names) + " after writing each");
    run.write_item("");

    RunRecord& record = run.record();
    // The record learns the device and the app before any refusal, so every stop below can name
    // them.
    record.note_device(device.port, device.info, set.source, set_.app);
    refuse_secure_download_mode(run, device);
    const std::string port = shown_text(device.port);
    // A chip the probe did not name passes this check.
    if (device.info.chip && *device.info.chip != set_.chip->name) {
        die(StopReason::device_other_chip, "The flash set is built for " + chip + ", but the device on " + port + " is an " +
                                               shown_text(*device.info.chip) + ". Nothing was written.");
    }
    // check_device does not judge the flash size here; the set's own size is checked once the
    // layout read may have learned it.
    DeviceInfo without_size = device.info;  // the set's own size is checked below
    without_size.flash_mb.reset();
    check_device(set_.app, without_size, device.port);
    // A secured controller starts only a bootloader made for it.
    SecurityState state;
    // A security state that the finding session read is reused and recorded. Otherwise the state
    // is read now, with the app copy's path.
    if (device.security) {
        state = *device.security;
        record.note_security(state);
        if (state.secure_download_mode) {
            die(StopReason::device_secure_download_mode,
                "This controller is in Secure Download Mode: its layout and security state cannot be read. Nothing was "
                "written.");
        }
    } else {
        state = check_security_before_erase(run, device, app_path_);
    }
    // Flash encryption is checked first, so a controller with both features is stopped naming
    // flash encryption.
    if (state.flash_encryption) refuse_secured("flash encryption");
    if (state.secure_boot) refuse_secured("secure boot");

    held_ = read_held_layout(run, baud_list_of(cfg_), device, set_.partitions);
    // Notes the device again once its flash size is known, so the record carries it.
    if (device.info.flash_mb) record.note_device(device.port, device.info, set.source, set_.app);
    run.write_item("🔎 It held: " + held_.words + "; the set replaces it.");
    // Converts MB to bytes in 64 bits: 4 MB is 4194304 bytes, so a set needing 8388608 bytes stops
    // the run. An unknown size skips this check.
    if (device.info.flash_mb && (std::uint64_t{*device.info.flash_mb} << 20) < set_.flash_bytes) {
        die(StopReason::device_flash_too_small,
            "The device on " + port + " has " + std::to_string(*device.info.flash_mb) + " MB of flash, too little for this flash set (" +
                std::to_string(set_.flash_bytes >> 20) + " MB). Nothing was written.");
    }
    // The rest of the run takes the set's layout, not the one it replaces.
    device.partitions = set_.partitions;
}

}  // namespace flash
