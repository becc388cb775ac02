#pragma once

#include "device/boot_layout.hpp"
#include "device/device_info.hpp"
#include "device/security_state.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flash {

class Run;
class SessionChain;

struct SerialPortInfo {
    std::string device;
    std::string description;  // empty when the system gives none
    // A USB port's serial number and ids ("10c4", "ea60"); empty for others.
    std::string usb_serial{};
    std::string usb_vendor_id{};
    std::string usb_product_id{};

    bool operator==(const SerialPortInfo&) const = default;
};

// How the serial ports are listed; empty, the machine's own list.
using PortLister = std::function<std::vector<SerialPortInfo>()>;

// The ports `lister` lists, or the machine's in enumeration order. A failing
// enumeration raises an ordinary error, not the fatal stop.
std::vector<SerialPortInfo> list_ports(const PortLister& lister);

// The listed entry of `device`; a port the list lacks has only its name.
SerialPortInfo port_info_of(const PortLister& lister, const std::string& device);

// A USB port's identity: vendor, product and serial number, which a
// controller keeps when it comes back under another name (native USB after
// its reset). Empty without a serial number: such ports cannot be told apart.
std::string usb_identity(const SerialPortInfo& port);

// The listed port, other than `former`, of the controller with `identity`;
// empty when there is none (or the list cannot be read).
std::string port_with_identity(const PortLister& lister, const std::string& identity, const std::string& former);

// Whether a port looks like a USB-to-serial bridge, probed before the rest.
bool looks_like_bridge(const SerialPortInfo& port);

// The port on which a device answered, and what its probe said of it.
struct FoundDevice {
    std::string port;
    DeviceInfo info;
    // Where the session that found it also read its security state.
    std::optional<SecurityState> security;
    // flash-id says how large the flash is; a first session that read the
    // security state instead did not ask.
    bool flash_size_asked = true;
    // Its partition table, where the layout check read it.
    std::vector<Partition> partitions;
    // Where its esptool sessions are chained (the line's runs), their chain,
    // which outlives the run; none for sessions that each reset the chip.
    SessionChain* chain = nullptr;
};

// The first port, bridges first, on which esptool reaches a chip; ends the
// run when there is none.
FoundDevice find_device(Run& run);

}  // namespace flash
