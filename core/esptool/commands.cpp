/*
 * Turns an EsptoolCommand into the argument list handed to esptool, and offers one factory per
 * kind of step that fills in the command's fields. args() always puts the global options first
 * (chip, port, baud, the --before and --after choices, --no-stub) and the subcommand with its
 * operands after them. step_name() gives the short label for the step a command performs. The
 * *_args functions at the end build a command and return its arguments straight away.
 */
#include "esptool/commands.hpp"

#include "device/flash_layout.hpp"
#include "device/security_state.hpp"
#include "report/shown_text.hpp"

namespace flash {

// Only a probe names the chip, and it asks esptool to detect it; every other kind leaves the chip
// choice to esptool.
EsptoolArgs EsptoolCommand::args() const {
    EsptoolArgs args;
    if (kind == Kind::probe) args = {"--chip", "auto"};
    args.insert(args.end(), {"--port", port, "--baud", baud});
    // With this flag esptool neither resets nor syncs, so it talks to a loader that an earlier run
    // left waiting.
    if (takes_waiting_loader) args.insert(args.end(), {"--before", "no-reset-no-sync"});
    // leaves_loader_waiting wins over stay_after: with both set, only "--after no-reset-stub" is
    // passed. stay_after counts only for verify and write_regions.
    if (leaves_loader_waiting) {
        args.insert(args.end(), {"--after", "no-reset-stub"});
    } else if (stay_after && (kind == Kind::verify || kind == Kind::write_regions)) {
        args.insert(args.end(), {"--after", "no-reset"});
    }
    if (no_stub) args.push_back("--no-stub");
    switch (kind) {
        case Kind::probe:
            args.push_back("flash-id");
            break;
        case Kind::erase_region:
            args.insert(args.end(), {"erase_region", offset, size});
            break;
        case Kind::write:
            args.insert(args.end(), {"write_flash", "-z", offset, file});
            break;
        case Kind::verify:
            args.insert(args.end(), {"verify_flash", offset, file});
            break;
        case Kind::read:
            args.insert(args.end(), {"read_flash", offset, size, file});
            if (detect_flash_size) args.insert(args.end(), {"--flash-size", "detect"});
            break;
        case Kind::write_regions:
            args.insert(args.end(), {"write_flash", "-z"});
            if (erase_all) args.push_back("-e");
            // Pointers into the command's own strings; each option is passed only when its value
            // is non-empty.
            for (const auto& [option, value] : {std::pair{"--flash-mode", &flash_mode}, std::pair{"--flash-freq", &flash_freq},
                                                std::pair{"--flash-size", &flash_size}}) {
                if (!value->empty()) args.insert(args.end(), {option, *value});
            }
            // Only the bootloader's header would take the size: these regions keep their bytes.
            if (detect_flash_size && flash_size.empty()) args.insert(args.end(), {"--flash-size", "detect"});
            // Each region adds its address in hex and then its file, in list order; with
            // plan_regions that order is otadata, app0, app1.
            for (const WriteRegion& region : regions) args.insert(args.end(), {hex_text(region.address), region.file});
            break;
        case Kind::security_info:
            args.push_back("get-security-info");
            break;
        case Kind::dump_mem:
            args.insert(args.end(), {"dump-mem", offset, size, file});
            break;
    }
    return args;
}

std::string EsptoolCommand::step_name() const {
    switch (kind) {
        case Kind::probe:
            return "probing";
        case Kind::erase_region:
            return "erasing";
        case Kind::write:
            // Any offset other than APP1_OFFSET and OTADATA_OFFSET is labelled "app0".
            return offset == APP1_OFFSET ? "app1" : offset == OTADATA_OFFSET ? "otadata" : "app0";
        case Kind::verify:
            return "verifying";
        case Kind::read:
        case Kind::security_info:
        case Kind::dump_mem:
            return "reading";
        case Kind::write_regions:
            // A region write takes the name of its first region; an empty list is labelled
            // "otadata".
            return regions.empty() ? "otadata" : regions.front().name;
    }
    // Reached only for a value outside the enum's listed kinds.
    return {};
}

namespace {

// Fills the fields that every kind shares; offset and file stay empty for kinds that take neither.
EsptoolCommand command_of(EsptoolCommand::Kind kind, const std::string& port, const std::string& baud,
                          const std::string& offset = {}, const std::string& file = {}) {
    EsptoolCommand command;
    command.kind = kind;
    command.port = port;
    command.baud = baud;
    command.offset = offset;
    command.file = file;
    return command;
}

}  // namespace

EsptoolCommand probe_command(const std::string& port) {
    return command_of(EsptoolCommand::Kind::probe, port, std::to_string(probe_baud));
}

// The region runs from offset to the end of the flash: offset 0x10000 on a 0x400000-byte flash
// gives size 0x3F0000.
EsptoolCommand erase_to_end_command(const std::string& port, const std::string& baud, std::uint32_t offset,
                                    std::uint64_t flash_bytes) {
    EsptoolCommand command = command_of(EsptoolCommand::Kind::erase_region, port, baud, hex_text(offset));
    command.size = hex_text(flash_bytes - offset);
    return command;
}

EsptoolCommand erase_otadata_command(const std::string& port, const std::string& baud) {
    EsptoolCommand command = command_of(EsptoolCommand::Kind::erase_region, port, baud, OTADATA_OFFSET);
    command.size = OTADATA_SIZE;
    return command;
}

EsptoolCommand write_slot_command(const std::string& port, const std::string& baud, const std::string& offset,
                                  const std::string& fw_path) {
    return command_of(EsptoolCommand::Kind::write, port, baud, offset, fw_path);
}

// Verification always runs at verify_baud; there is no baud parameter.
EsptoolCommand verify_command(const std::string& port, const std::string& offset, const std::string& fw_path) {
    return command_of(EsptoolCommand::Kind::verify, port, std::to_string(verify_baud), offset, fw_path);
}

// The same firmware file goes into both app slots, after the otadata image.
std::vector<WriteRegion> plan_regions(const std::string& otadata_file, const std::string& fw_path) {
    return {{OTADATA_REGION.name, OTADATA_REGION.address, otadata_file},
            {APP0_REGION.name, APP0_REGION.address, fw_path},
            {APP1_REGION.name, APP1_REGION.address, fw_path}};
}

EsptoolCommand write_regions_command(const std::string& port, const std::string& baud,
                                     const std::vector<WriteRegion>& regions) {
    // offset holds the first region's address in hex, or stays empty when there are no regions.
    EsptoolCommand command = command_of(EsptoolCommand::Kind::write_regions, port, baud,
                                        regions.empty() ? std::string() : hex_text(regions.front().address));
    command.regions = regions;
    return command;
}

// Chips other than the ESP32 use get-security-info; an ESP32 instead has its eFuse words dumped to
// `file`. Both run at probe_baud.
EsptoolCommand security_probe_command(const std::string& port, bool esp32, const std::string& file) {
    const std::string baud = std::to_string(probe_baud);
    if (!esp32) return security_info_command(port, baud);
    return dump_mem_command(port, baud, hex_text(ESP32_EFUSE_WORDS_ADDRESS), hex_text(ESP32_EFUSE_WORDS_SIZE), file);
}

// Like security_probe_command, but at the caller's baud, and the ESP32 memory dump also passes
// --no-stub.
EsptoolCommand chained_security_probe_command(const std::string& port, const std::string& baud, bool esp32,
                                              const std::string& file) {
    if (!esp32) return security_info_command(port, baud);
    EsptoolCommand command =
        dump_mem_command(port, baud, hex_text(ESP32_EFUSE_WORDS_ADDRESS), hex_text(ESP32_EFUSE_WORDS_SIZE), file);
    command.no_stub = true;
    return command;
}

EsptoolCommand security_info_command(const std::string& port, const std::string& baud) {
    return command_of(EsptoolCommand::Kind::security_info, port, baud);
}

EsptoolCommand dump_mem_command(const std::string& port, const std::string& baud, const std::string& address,
                                const std::string& size, const std::string& file) {
    EsptoolCommand command = command_of(EsptoolCommand::Kind::dump_mem, port, baud, address, file);
    command.size = size;
    return command;
}

EsptoolCommand read_flash_command(const std::string& port, const std::string& baud, const std::string& address,
                                  const std::string& size, const std::string& file) {
    EsptoolCommand command = command_of(EsptoolCommand::Kind::read, port, baud, address, file);
    command.size = size;
    return command;
}

// Each wrapper builds the command with its factory and returns only its arguments.
EsptoolArgs probe_args(const std::string& dev) { return probe_command(dev).args(); }
EsptoolArgs erase_otadata_args(const std::string& port, const std::string& baud) {
    return erase_otadata_command(port, baud).args();
}
EsptoolArgs write_slot_args(const std::string& port, const std::string& baud, const std::string& offset,
                            const std::string& fw_path) {
    return write_slot_command(port, baud, offset, fw_path).args();
}
EsptoolArgs verify_args(const std::string& port, const std::string& offset, const std::string& fw_path) {
    return verify_command(port, offset, fw_path).args();
}

}  // namespace flash
