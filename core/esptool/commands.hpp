#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Every command the tool gives esptool. The command words go out exactly as
// esptool documents them, "flash-id" beside "write_flash".
namespace flash {

using EsptoolArgs = std::vector<std::string>;

// One region of a write session: what the plan calls it, where it begins,
// the file written there.
struct WriteRegion {
    std::string name;
    std::uint32_t address = 0;
    std::string file;

    bool operator==(const WriteRegion&) const = default;
};

// One esptool command as the plan means it; its argument list is made from
// it, never read back.
struct EsptoolCommand {
    // write_regions: otadata, app0 and app1 in one session, esptool checking
    // each region's hash after writing it.
    // security_info: get-security-info; dump_mem: memory (the ESP32's eFuse words) into `file`.
    enum class Kind { probe, erase_region, write, verify, read, write_regions, security_info, dump_mem };

    Kind kind = Kind::probe;
    std::string port;
    std::string baud;
    std::string offset;  // erase_region, write, verify, read
    std::string file;    // write, verify; read: where the bytes go
    std::string size;    // erase_region, read
    std::vector<WriteRegion> regions;  // write_regions, in the order written
    // After the command the chip stays as it is (no reset), so that the
    // tool can reset it itself and watch it start.
    bool stay_after = false;
    // read, write_regions: esptool also says how large the flash is
    // ("Auto-detected flash size: 4MB"), for runs whose first session did
    // not ask.
    bool detect_flash_size = false;
    // write_regions of a whole flash set: esptool erases the whole flash
    // first (-e), and writes these settings into the bootloader's header
    // (empty: as the header has them).
    bool erase_all = false;
    std::string flash_mode, flash_freq, flash_size;
    // A chained session: it takes the loader the previous session left
    // waiting as it is (--before no-reset-no-sync: no reset, no sync, the
    // port opened at the session's rate), and/or leaves its own loader
    // waiting for the next one (--after no-reset-stub, in place of
    // stay_after's no-reset).
    bool takes_waiting_loader = false;
    bool leaves_loader_waiting = false;
    // Only the ROM's loader, without the flasher stub (--no-stub).
    bool no_stub = false;

    // The argument list, without the executable.
    EsptoolArgs args() const;
    // A probe or a read never changes the device.
    bool only_reads() const {
        return kind == Kind::probe || kind == Kind::read || kind == Kind::security_info || kind == Kind::dump_mem;
    }
    // Its output is read, not only its status: a write session's hash
    // lines, the security state, an erase that esptool refuses because
    // security features are on.
    bool output_is_verdict() const {
        return kind == Kind::write_regions || kind == Kind::security_info || kind == Kind::erase_region;
    }
    // What it does to the device, in a word: probing, reading, erasing,
    // app0, app1, verifying; a write of the regions begins with otadata.
    std::string step_name() const;

    bool operator==(const EsptoolCommand&) const = default;
};

EsptoolCommand probe_command(const std::string& port);
// Everything from `offset` to the end of a flash of `flash_bytes`.
EsptoolCommand erase_to_end_command(const std::string& port, const std::string& baud, std::uint32_t offset,
                                    std::uint64_t flash_bytes);
EsptoolCommand erase_otadata_command(const std::string& port, const std::string& baud);
EsptoolCommand write_slot_command(const std::string& port, const std::string& baud, const std::string& offset,
                                  const std::string& fw_path);
EsptoolCommand verify_command(const std::string& port, const std::string& offset, const std::string& fw_path);
// The plan's own regions: `otadata_file` to otadata, the image to both slots.
std::vector<WriteRegion> plan_regions(const std::string& otadata_file, const std::string& fw_path);
// One session that writes `regions`, esptool checking each one's hash.
EsptoolCommand write_regions_command(const std::string& port, const std::string& baud,
                                     const std::vector<WriteRegion>& regions);
// The line's first session: it finds the chip (the connection lines name it,
// its MAC and revision) and reads its security state at once, with
// get-security-info or, on the ESP32, whose ROM lacks it, a dump of its
// eFuse words into `file`.
EsptoolCommand security_probe_command(const std::string& port, bool esp32, const std::string& file);
// The same read as the first of a controller's chained sessions: at `baud`,
// the rate the chain keeps, so that the next session finds the loader there.
// The ESP32's eFuse words are registers its ROM reads as well as the stub:
// that read goes without the stub, whose upload at 115200 would cost more
// than the read itself.
EsptoolCommand chained_security_probe_command(const std::string& port, const std::string& baud, bool esp32,
                                              const std::string& file);
EsptoolCommand security_info_command(const std::string& port, const std::string& baud);
EsptoolCommand dump_mem_command(const std::string& port, const std::string& baud, const std::string& address,
                                const std::string& size, const std::string& file);
EsptoolCommand read_flash_command(const std::string& port, const std::string& baud, const std::string& address,
                                  const std::string& size, const std::string& file);

// The same commands' argument lists.
EsptoolArgs probe_args(const std::string& dev);
EsptoolArgs erase_otadata_args(const std::string& port, const std::string& baud);
EsptoolArgs write_slot_args(const std::string& port, const std::string& baud,
                            const std::string& offset, const std::string& fw_path);
EsptoolArgs verify_args(const std::string& port, const std::string& offset,
                        const std::string& fw_path);

}  // namespace flash
