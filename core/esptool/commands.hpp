#pragma once

#include <string>
#include <vector>

// Every command the tool gives esptool. The command words go out exactly as
// esptool documents them, "flash-id" beside "write_flash".
namespace flash {

using EsptoolArgs = std::vector<std::string>;

// One esptool command as the plan means it; its argument list is made from
// it, never read back.
struct EsptoolCommand {
    enum class Kind { probe, erase_flash, erase_region, write, verify, read };

    Kind kind = Kind::probe;
    std::string port;
    std::string baud;
    std::string offset;  // erase_region, write, verify, read
    std::string file;    // write, verify; read: where the bytes go
    std::string size;    // read
    // After the command the chip stays as it is (no reset), so that the
    // tool can reset it itself and watch it start.
    bool stay_after = false;

    // The argument list, without the executable.
    EsptoolArgs args() const;
    // A probe or a read never changes the device.
    bool only_reads() const { return kind == Kind::probe || kind == Kind::read; }
    // What it does to the device, in a word: probing, reading, erasing,
    // app0, app1, verifying.
    std::string step_name() const;

    bool operator==(const EsptoolCommand&) const = default;
};

EsptoolCommand probe_command(const std::string& port);
EsptoolCommand erase_flash_command(const std::string& port, const std::string& baud);
EsptoolCommand erase_otadata_command(const std::string& port, const std::string& baud);
EsptoolCommand write_slot_command(const std::string& port, const std::string& baud, const std::string& offset,
                                  const std::string& fw_path);
EsptoolCommand verify_command(const std::string& port, const std::string& offset, const std::string& fw_path);
EsptoolCommand read_flash_command(const std::string& port, const std::string& baud, const std::string& address,
                                  const std::string& size, const std::string& file);

// The same commands' argument lists.
EsptoolArgs probe_args(const std::string& dev);
EsptoolArgs erase_flash_args(const std::string& port, const std::string& baud);
EsptoolArgs erase_otadata_args(const std::string& port, const std::string& baud);
EsptoolArgs write_slot_args(const std::string& port, const std::string& baud,
                            const std::string& offset, const std::string& fw_path);
EsptoolArgs verify_args(const std::string& port, const std::string& offset,
                        const std::string& fw_path);

}  // namespace flash
