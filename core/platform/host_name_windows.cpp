#include "platform/host_name.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

namespace flash {

// The DNS host name, as gethostname gives it elsewhere; the NetBIOS name
// would be cut to 15 upper-case characters.
std::string host_name() {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return {};
    return utf8_from_wide(std::wstring_view(name, length));
}

}  // namespace flash
