#pragma once

#include "device/app_description.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// What a controller printed on its serial port after a reset into its app,
// judged against the image that was written.
enum class StartVerdict {
    started,           // the written app, from the slot that should start, reached app_main
    did_not_start,     // a failure line of the bootloader or of the app before app_main
    keeps_restarting,  // a second ROM banner, or a crash after app_main: a boot loop
    other_app,         // another slot, or another project, version or ELF SHA-256
    unconfirmed,       // only the ROM's lines, or nothing: the firmware logs nothing at start
};

struct StartJudgement {
    StartVerdict verdict = StartVerdict::unconfirmed;
    // The failure line, the second reset's reason, or what the other app
    // said of itself; empty for `started` and `unconfirmed`.
    std::string reason;
    std::string project;  // as printed, for `started`
    std::string version;
    // For `other_app` when only the build differs: the ELF SHA-256 digits it
    // printed (the name and version being the image's own).
    std::string elf_sha_printed;
    bool reached_main = false;  // "Calling app_main()" has come
    // The last line it printed, for an `unconfirmed` start that printed any.
    std::string last_line;
};

// The log's lines without colour codes and carriage returns.
std::vector<std::string> start_log_lines(std::string_view raw);

// Judges the complete lines of the log as it stands: a line still arriving
// is never read, however the bytes were cut. `settled`: the watch has gone on long enough
// after app_main (or has ended) for a crash or a second banner to have
// shown; until then a run that reached app_main is not yet `started`.
StartJudgement judge_start_log(std::string_view raw, const AppDescription& expected, std::uint32_t expected_offset,
                               bool settled);

}  // namespace flash
