#pragma once

#include <string>
#include <vector>

// Every argument list the tool hands esptool. The command words go out
// exactly as esptool documents them, "flash-id" beside "write_flash".
namespace flash {

using EsptoolArgs = std::vector<std::string>;

EsptoolArgs probe_args(const std::string& dev);
EsptoolArgs erase_flash_args(const std::string& port, const std::string& baud);
EsptoolArgs erase_otadata_args(const std::string& port, const std::string& baud);
EsptoolArgs write_slot_args(const std::string& port, const std::string& baud,
                            const std::string& offset, const std::string& fw_path);
// The command word of an argument list ("flash-id", "write_flash", ...),
// empty when it holds none.
std::string command_word(const EsptoolArgs& args);
// The probe only reads: it never changes the device.
bool is_probe(const EsptoolArgs& args);

EsptoolArgs verify_args(const std::string& port, const std::string& offset,
                        const std::string& fw_path);

}  // namespace flash
