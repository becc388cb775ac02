/*
 * Finds the firmware image to flash and checks it before any device work. Every failure ends the
 * run through die, which throws FatalStop. A non-empty override wins; otherwise the configured
 * name, by default firmware.bin, is looked up beside the tool and then in the bundled folder.
 */
#include "firmware_lookup.hpp"

#include "fatal_stop.hpp"
#include "flash_plan.hpp"
#include "path_exists.hpp"
#include "run_context.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;

std::string folded_absolute(const std::string& path) {
    std::error_code ec;
    // When the absolute path cannot be formed, the path is folded as given.
    fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) absolute = fs::path(path);
    std::string folded = absolute.lexically_normal().string();
    // Keeps the root "/" whole. Example: "a/../fw.bin/" under /home folds to "/home/fw.bin".
    if (folded.size() > 1 && folded.back() == '/') folded.pop_back();
    return folded;
}

std::string resolve_firmware_path(const FlashConfig& cfg,
                                  const std::optional<std::string>& firmware_override) {
    // An empty override counts as none.
    if (firmware_override && !firmware_override->empty()) {
        if (path_exists(*firmware_override)) return folded_absolute(*firmware_override);
        die("Selected firmware not found: " + *firmware_override);
    }

    const std::string fw_name =
        cfg.contains("firmware") ? cfg["firmware"].get<std::string>() : std::string("firmware.bin");
    const fs::path p_external = app_dir() / fw_name;
    if (path_exists(p_external)) return p_external.string();
    const fs::path p_bundled = bundled_dir() / fw_name;
    if (path_exists(p_bundled)) return p_bundled.string();

    die("Firmware not found.\nExpected either:\n- " + p_external.string() + "\n- or bundled " +
        fw_name + "\n");
}

void check_firmware_image(const std::string& fw_path) {
    std::error_code ec;
    // An error here reads as not a regular file, so it also ends the run.
    if (!fs::is_regular_file(fw_path, ec)) die("Firmware is not a file: " + fw_path);
    const auto size = fs::file_size(fw_path, ec);
    if (ec) die("Firmware cannot be read: " + fw_path);
    if (size == 0) die("Firmware is empty: " + fw_path);
    if (size > APP_SLOT_CAPACITY) {
        die("Firmware too large for an app slot: " + std::to_string(size) + " bytes (at most " +
            std::to_string(APP_SLOT_CAPACITY) + ").");
    }
    char first = 0;
    {
        std::ifstream in(fw_path, std::ios::binary);
        // Only the first byte is read, and it must equal ESP_IMAGE_MAGIC.
        if (!in.read(&first, 1)) die("Firmware cannot be read: " + fw_path);
    }
    if (static_cast<unsigned char>(first) != ESP_IMAGE_MAGIC) {
        die("Firmware is not an ESP application image: " + fw_path);
    }
}

}  // namespace flash
