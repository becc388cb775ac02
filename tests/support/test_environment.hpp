#pragma once

// The tests' own environment variables and the fake esptool's folder: one
// file for POSIX, one for Windows.
#include <filesystem>
#include <optional>
#include <string>

namespace flash::test {

// Sets `name` for this process and the children it starts from now on.
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);
std::optional<std::string> environment_value(const std::string& name);

// What separates the search path's folders.
extern const char SEARCH_PATH_SEPARATOR;

// The folder the build put the fake esptool in.
std::filesystem::path fake_esptool_folder();

// Makes the fake esptool the executable `folder` holds under the name the
// programs look for (a link where links are ordinary, a copy elsewhere).
void place_fake_esptool_in(const std::filesystem::path& folder);

}  // namespace flash::test
