/*
 * Lists the machine's serial ports through libserialport. One list call is made; each port gives
 * its name and description, and a USB port also gives its serial number and its vendor and product
 * ids as four-digit lowercase hex. A failed list call raises std::runtime_error carrying
 * libserialport's return code and, when it has one, its last error message.
 */
#include "plan/system_ports.hpp"

#include <libserialport.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace flash {

namespace {

// Lets unique_ptr hand the whole list back to sp_free_port_list on every exit from the loop,
// including a throw from push_back.
struct PortListDeleter {
    void operator()(sp_port** ports) const { sp_free_port_list(ports); }
};

}  // namespace

std::vector<SerialPortInfo> enumerate_system_ports() {
    sp_port** raw = nullptr;
    const sp_return rc = sp_list_ports(&raw);
    if (rc != SP_OK) {
        std::string detail;
        if (char* message = sp_last_error_message()) {
            detail = message;
            sp_free_error_message(message);
        }
        throw std::runtime_error("serial port enumeration failed (code " + std::to_string(rc) + ")" +
                                 (detail.empty() ? "" : ": " + detail));
    }
    std::unique_ptr<sp_port*, PortListDeleter> ports(raw);
    std::vector<SerialPortInfo> result;
    // The list ends at a null pointer.
    for (sp_port** it = ports.get(); *it != nullptr; ++it) {
        const char* name = sp_get_port_name(*it);
        const char* description = sp_get_port_description(*it);
        // A port without a name or description gets an empty string, not a null one.
        SerialPortInfo info{name ? name : "", description ? description : ""};
        if (sp_get_port_transport(*it) == SP_TRANSPORT_USB) {
            // A USB port without a serial number keeps usb_serial empty, so usb_identity cannot
            // tell it apart from others.
            if (const char* serial = sp_get_port_usb_serial(*it)) info.usb_serial = serial;
            int vendor = 0, product = 0;
            if (sp_get_port_usb_vid_pid(*it, &vendor, &product) == SP_OK) {
                char id[8];
                // "%04x" pads to four digits, so vendor 0x10c4 gives "10c4" and 0x403 gives
                // "0403"; eight chars hold that and the terminator.
                std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(vendor));
                info.usb_vendor_id = id;
                std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(product));
                info.usb_product_id = id;
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}

}  // namespace flash
