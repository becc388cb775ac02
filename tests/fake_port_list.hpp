#pragma once

#include "plan/ports.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace flash::test {

// A port list as the test programs take it: entries "{device}|{description}"
// split by `separator`; an entry without "|" has no description.
inline std::vector<SerialPortInfo> parse_fake_ports(const std::string& text, char separator) {
    std::vector<SerialPortInfo> ports;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, separator);) {
        if (entry.empty()) continue;
        const auto bar = entry.find('|');
        ports.push_back({entry.substr(0, bar), bar == std::string::npos ? "" : entry.substr(bar + 1)});
    }
    return ports;
}

}  // namespace flash::test
