/*
 * Lists the machine's serial ports on Windows by joining two sources. The registry's SERIALCOMM
 * map gives the port names, in its own order. SetupAPI's present Ports-class devices give each
 * port's description and USB identity. Ports from the map come first, described where SetupAPI
 * knows them and with their name alone otherwise; SetupAPI ports the map lacks follow. A SetupAPI
 * list that cannot be made raises std::runtime_error with GetLastError's code.
 */
#include "plan/system_ports.hpp"

#include "plan/windows_port_names.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace flash {

namespace {

// Owns the SetupAPI device information set and destroys it once, which is why copying is deleted.
// A failed construction does not throw: the caller checks get() against INVALID_HANDLE_VALUE.
class DeviceList {
public:
    DeviceList() : set_(SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT)) {}
    ~DeviceList() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// The port's name, as its device key holds it ("COM3"); LPT ports and the
// like share the class and are left out.
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    // One wchar_t is held back so the zero-filled last element still ends the string when the
    // stored value lacks its terminator.
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS read = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ) return {};
    const std::wstring text(name);
    // Keeps names longer than three chars that begin with "COM": "COM3" passes, while "COM" alone
    // and "LPT1" give an empty name.
    return text.size() > 3 && text.compare(0, 3, L"COM") == 0 ? text : std::wstring();
}

std::wstring friendly_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t name[512] = {};
    // The same last element is held back. A failed read, such as a device without a friendly name,
    // gives an empty name.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(name),
                                           sizeof name - sizeof(wchar_t), nullptr)) {
        return {};
    }
    return name;
}

std::string instance_id(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    // Passing MAX_DEVICE_ID_LEN, not the buffer's full length, leaves its last element as a
    // terminator.
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return utf8_from_wide(id);
}

// The ports the serial drivers have made, as the registry lists them:
// every COM port, including those that SetupAPI does not know (wine's).
std::vector<std::string> serial_device_map() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return names;  // no serial port at all
    }
    // Enumerates values by index until ERROR_NO_MORE_ITEMS. Any other failure skips only that
    // index.
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        // Reset on every pass, because each call overwrites the size with the length it read.
        DWORD value_name_size = 256;
        wchar_t data[256] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS read = RegEnumValueW(key, index, value_name, &value_name_size, nullptr, &type,
                                           reinterpret_cast<BYTE*>(data), &data_size);
        if (read == ERROR_NO_MORE_ITEMS) break;
        if (read == ERROR_SUCCESS && type == REG_SZ && data[0] != L'\0') names.push_back(utf8_from_wide(data));
    }
    RegCloseKey(key);
    return names;
}

}  // namespace

// The registry's device map names the ports; SetupAPI's Ports class says
// what each is. A native USB chip's serial port is one interface of a
// composite device: the serial number is its parent's.
std::vector<SerialPortInfo> enumerate_system_ports() {
    const DeviceList list;
    if (list.get() == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("serial port enumeration failed (SetupAPI error " + std::to_string(GetLastError()) +
                                 ")");
    }
    std::vector<SerialPortInfo> described;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // SetupDiEnumDeviceInfo fails past the last device, which ends the loop. `device` is reused,
    // and its cbSize stays set.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
        const std::string name = utf8_from_wide(port_name(list.get(), device));
        if (name.empty()) continue;
        SerialPortInfo port{name,
                            description_from_friendly_name(utf8_from_wide(friendly_name(list.get(), device)), name)};
        read_usb_identity(instance_id(device.DevInst), port);
        DEVINST parent = 0;
        // Only a port with USB ids but no serial number asks its parent. The parent's serial is
        // taken only when its vendor and product ids equal the port's; a parent with other ids
        // gives nothing.
        if (!port.usb_vendor_id.empty() && port.usb_serial.empty() &&
            CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
            SerialPortInfo composite;
            read_usb_identity(instance_id(parent), composite);
            if (composite.usb_vendor_id == port.usb_vendor_id && composite.usb_product_id == port.usb_product_id) {
                port.usb_serial = composite.usb_serial;
            }
        }
        described.push_back(std::move(port));
    }
    std::vector<SerialPortInfo> ports;
    // Checks the output built so far, so a name the map repeats is added once. A described port
    // already placed from the map is not added a second time.
    const auto listed = [&](const std::string& name) {
        return std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& port) { return port.device == name; });
    };
    for (const std::string& name : serial_device_map()) {
        if (listed(name)) continue;
        const auto found = std::find_if(described.begin(), described.end(),
                                        [&](const SerialPortInfo& port) { return port.device == name; });
        // A map name that SetupAPI does not describe is kept with an empty description.
        ports.push_back(found != described.end() ? *found : SerialPortInfo{name, ""});
    }
    // Described ports missing from the map follow in SetupAPI's order.
    for (const SerialPortInfo& port : described) {
        if (!listed(port.device)) ports.push_back(port);
    }
    return ports;
}

}  // namespace flash
