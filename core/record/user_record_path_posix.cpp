#include "record/record_place.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace flash {

namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

}  // namespace

fs::path user_record_path() {
#if defined(__APPLE__)
    const fs::path home = home_folder();
    if (home.empty()) return {};
    return home / "Library" / "Application Support" / "Dorvane X Flash Tool" / "record.sqlite3";
#else
    // A relative XDG_STATE_HOME is not to be used: fall back to the home folder.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        return fs::path(state) / "dorvane-flash" / "record.sqlite3";
    }
    const fs::path home = home_folder();
    if (home.empty()) return {};
    return home / ".local" / "state" / "dorvane-flash" / "record.sqlite3";
#endif
}

}  // namespace flash
