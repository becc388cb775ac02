#include "test_environment.hpp"

#include <cstdlib>

namespace flash::test {

void set_environment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const char SEARCH_PATH_SEPARATOR = ':';

std::filesystem::path fake_esptool_folder() { return FAKE_ESPTOOL_DIR; }

void place_fake_esptool_in(const std::filesystem::path& folder) {
    std::filesystem::create_symlink(fake_esptool_folder() / "esptool", folder / "esptool");
}

}  // namespace flash::test
