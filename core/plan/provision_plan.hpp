#pragma once

#include "plan/config.hpp"
#include "plan/held_layout.hpp"
#include "plan/session_run.hpp"
#include "plan/set_check.hpp"
#include "platform/private_file.hpp"

#include <memory>
#include <string>
#include <vector>

namespace flash {

// One controller's provisioning from a checked set: the set's files as
// private copies (esptool reads exactly what was checked, whatever happens
// to the set's own files meanwhile), the session's regions (bootloader,
// partition table, otadata, the set's or blank, the app into both OTA
// slots, every other file at its offset), and the checks before anything
// is written: the controller's chip, revision and flash size against the
// set, no secure boot or flash encryption, and what it held before.
// Ends the run by the fatal stop where a private copy cannot be made.
class SetProvision {
public:
    // `data_name`: the device data's region, where a run writes one.
    SetProvision(const FlashConfig& cfg, const CheckedSet& set, std::string data_name = {});
    SetProvision(const SetProvision&) = delete;
    SetProvision& operator=(const SetProvision&) = delete;

    const SessionSet& session() const { return session_; }
    // The app as esptool reads it.
    const std::string& app_path() const { return app_path_; }
    // What the controller held, once the checks have read it.
    const HeldLayout& held() const { return held_; }

private:
    void prepare(Run& run, FoundDevice& device);
    std::string private_copy(const std::string& role, const std::string& bytes);

    FlashConfig cfg_;
    const CheckedSet& set_;
    std::string data_name_;
    std::vector<std::unique_ptr<PrivateFile>> copies_;
    std::string app_path_;
    SessionSet session_;
    HeldLayout held_;
};

}  // namespace flash
