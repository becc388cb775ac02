#include "test_environment.hpp"

#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <cstdlib>

namespace flash::test {

// _wputenv_s keeps the C runtime's copy and the process's block alike:
// children get the block, the code under test may read either.
void set_environment(const std::string& name, const std::string& value) {
    _wputenv_s(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str());
    SetEnvironmentVariableW(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str());
}

void unset_environment(const std::string& name) {
    _wputenv_s(wide_from_utf8(name).c_str(), L"");
    SetEnvironmentVariableW(wide_from_utf8(name).c_str(), nullptr);
}

std::optional<std::string> environment_value(const std::string& name) {
    const std::wstring wide_name = wide_from_utf8(name);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return utf8_from_wide(value);
}

const char SEARCH_PATH_SEPARATOR = ';';

// The tests run from the build's bin folder; the fake is built beside it.
std::filesystem::path fake_esptool_folder() { return running_executable().parent_path().parent_path() / "fake-esptool"; }

void place_fake_esptool_in(const std::filesystem::path& folder) {
    std::filesystem::copy_file(fake_esptool_folder() / "esptool.exe", folder / "esptool.exe",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace flash::test
