#pragma once

#include "plan/ports.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace flash::test {

// A port list as the test programs take it: entries "{device}|{description}"
// split by `separator`, optionally followed by "|{USB serial}|{vendor id}|{product id}";
// an entry without "|" has no description.
inline std::vector<SerialPortInfo> parse_fake_ports(const std::string& text, char separator) {
    std::vector<SerialPortInfo> ports;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, separator);) {
        if (entry.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream parts(entry);
        for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
        fields.resize(std::max<std::size_t>(fields.size(), 5));
        ports.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return ports;
}

}  // namespace flash::test
