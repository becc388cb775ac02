#include "platform/port_lock.hpp"

#include <fstream>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

namespace flash {

namespace {

// A lock's file as the table names it: "MAJOR:MINOR:INODE", the device in
// hex digits, the inode in decimal ones.
bool names_file(const std::string& field, unsigned major_number, unsigned minor_number, unsigned long long inode) {
    unsigned a = 0, b = 0;
    unsigned long long c = 0;
    char colon1 = 0, colon2 = 0;
    std::istringstream in(field);
    in >> std::hex >> a >> colon1 >> b >> colon2 >> std::dec >> c;
    return in && in.peek() == std::char_traits<char>::eof() && colon1 == ':' && colon2 == ':' && a == major_number &&
           b == minor_number && c == inode;
}

}  // namespace

bool held_by_a_lock(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return false;
    std::ifstream table("/proc/locks");
    if (!table) return false;
    const unsigned major_number = major(file.st_dev), minor_number = minor(file.st_dev);
    const auto inode = static_cast<unsigned long long>(file.st_ino);
    // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:3 0 EOF"; a waiter's line has
    // "->" after its number and holds nothing yet.
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string number, kind;
        words >> number >> kind;
        if (kind != "FLOCK" && kind != "POSIX" && kind != "OFDLCK") continue;
        for (std::string field; words >> field;) {
            if (names_file(field, major_number, minor_number, inode)) return true;
        }
    }
    return false;
}

}  // namespace flash
