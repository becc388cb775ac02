#include "esptool/commands.hpp"

#include "device/flash_layout.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace flash {

EsptoolArgs probe_args(const std::string& dev) {
    return {"--chip", "auto", "--port", dev, "--baud", std::to_string(probe_baud), "flash-id"};
}

EsptoolArgs erase_flash_args(const std::string& port, const std::string& baud) {
    return {"--port", port, "--baud", baud, "erase_flash"};
}

EsptoolArgs erase_otadata_args(const std::string& port, const std::string& baud) {
    return {"--port", port, "--baud", baud, "erase_region", OTADATA_OFFSET, OTADATA_SIZE};
}

EsptoolArgs write_slot_args(const std::string& port, const std::string& baud,
                            const std::string& offset, const std::string& fw_path) {
    return {"--port", port, "--baud", baud, "write_flash", "-z", offset, fw_path};
}

EsptoolArgs verify_args(const std::string& port, const std::string& offset,
                        const std::string& fw_path) {
    return {"--port", port, "--baud", std::to_string(verify_baud), "verify_flash", offset, fw_path};
}

std::string command_word(const EsptoolArgs& args) {
    static constexpr std::string_view WORDS[] = {"flash-id", "erase_flash", "erase_region", "write_flash",
                                                 "verify_flash"};
    for (const auto& arg : args) {
        if (std::find(std::begin(WORDS), std::end(WORDS), arg) != std::end(WORDS)) return arg;
    }
    return {};
}

bool is_probe(const EsptoolArgs& args) { return command_word(args) == "flash-id"; }

}  // namespace flash
