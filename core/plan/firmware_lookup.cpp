/*
 * Finds the firmware image path: a nonempty override must exist and comes back absolute and
 * folded, otherwise the configured name is looked up beside the tool and then in its bundled
 * folder. Each miss ends the run through die, naming what was tried.
 */
#include "plan/firmware_lookup.hpp"

#include "report/fatal_stop.hpp"
#include "platform/path_exists.hpp"
#include "platform/run_context.hpp"
#include "platform/utf8_path.hpp"
#include "report/shown_text.hpp"

#include <filesystem>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;

std::string folded_absolute(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path_from_utf8(path), ec);
    // When the absolute path cannot be formed, the path is folded as given, relative or not.
    if (ec) absolute = path_from_utf8(path);
    const fs::path normal = absolute.lexically_normal();
    std::string folded = utf8_from_path(normal);
    // A trailing separator goes, the root's own (/, C:\) stays.
    const bool separator = !folded.empty() && (folded.back() == '/' || folded.back() == fs::path::preferred_separator);
    // "/tmp/fw/./" normalizes to "/tmp/fw/" and loses its separator, while "/" keeps its only one
    // because it has no relative part.
    if (separator && normal.has_relative_path()) folded.pop_back();
    return folded;
}

std::string resolve_firmware_path(const RunContext& place, const FlashConfig& cfg,
                                  const std::optional<std::string>& firmware_override) {
    // An empty override counts as none and falls through to the configured name.
    if (firmware_override && !firmware_override->empty()) {
        if (path_exists(path_from_utf8(*firmware_override))) return folded_absolute(*firmware_override);
        die(StopReason::firmware_missing, "Selected firmware not found: " + shown_text(*firmware_override));
    }

    const std::string fw_name = configured_firmware(cfg);
    const fs::path p_external = place.app_dir / path_from_utf8(fw_name);
    // Paths found here are joined as they are, not folded.
    if (path_exists(p_external)) return utf8_from_path(p_external);
    const fs::path p_bundled = place.bundled_dir / path_from_utf8(fw_name);
    if (path_exists(p_bundled)) return utf8_from_path(p_bundled);

    die(StopReason::firmware_missing, "Firmware not found.\nExpected either:\n- " + shown_text(utf8_from_path(p_external)) +
                                          "\n- or bundled " + shown_text(fw_name) + "\n");
}

}  // namespace flash
