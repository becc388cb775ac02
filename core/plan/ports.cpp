#include "plan/ports.hpp"

#include "device/security_state.hpp"
#include "esptool/commands.hpp"
#include "esptool/runner.hpp"
#include "plan/run.hpp"
#include "plan/system_ports.hpp"
#include "report/fatal_stop.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace flash {

namespace {

std::optional<FoundDevice> probe(Run& run, const std::string& dev) {
    run.write_item("\n🧪 Probing " + shown_text(dev) + " ...");
    const EsptoolAttempt answer = run_esptool_command(run, probe_command(dev), /*silent=*/true);
    // A chip in Secure Download Mode answers, though flash-id is not for it:
    // it is found, and the device checks say why it is not written.
    if (answer.status != 0 && !says_secure_download_mode(answer.lines)) return std::nullopt;
    run.write_item("✅ Found ESP device on " + shown_text(dev) + "\n");
    FoundDevice device;
    device.port = dev;
    device.info = parse_probe_output(answer.lines);
    return device;
}

}  // namespace

std::vector<SerialPortInfo> list_ports(const PortLister& lister) {
    if (lister) return lister();
    return enumerate_system_ports();
}

SerialPortInfo port_info_of(const PortLister& lister, const std::string& device) {
    try {
        for (const SerialPortInfo& port : list_ports(lister)) {
            if (port.device == device) return port;
        }
    } catch (const std::exception&) {
        // Not listed: the name is all there is to say.
    }
    return {device, ""};
}

std::string usb_identity(const SerialPortInfo& port) {
    if (port.usb_serial.empty()) return {};
    return port.usb_vendor_id + ":" + port.usb_product_id + ":" + port.usb_serial;
}

std::string port_with_identity(const PortLister& lister, const std::string& identity, const std::string& former) {
    if (identity.empty()) return {};
    try {
        for (const SerialPortInfo& port : list_ports(lister)) {
            if (port.device != former && usb_identity(port) == identity) return port.device;
        }
    } catch (const std::exception&) {
        // Not listed now: perhaps at the next look.
    }
    return {};
}

FoundDevice find_device(Run& run) {
    const std::vector<SerialPortInfo> ports = run.ports();
    if (ports.empty()) die(StopReason::no_ports, "No serial ports detected. Plug Dorvane X via USB data cable.");

    run.write_item("🔎 Detected ports:");
    for (const auto& port : ports) run.write_item("  - " + shown_text(port.device) + "  (" + shown_text(port.description) + ")");

    for (const auto& port : ports) {
        if (!looks_like_bridge(port)) continue;
        if (auto found = probe(run, port.device)) return std::move(*found);
    }
    // Bridges that failed above get a second chance here.
    for (const auto& port : ports) {
        if (auto found = probe(run, port.device)) return std::move(*found);
    }
    die(StopReason::no_device, "No ESP device found on detected ports.");
}

}  // namespace flash
